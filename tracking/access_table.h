// The access table: one entry per share connection seen on the server.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/wtext.h"

enum TOV_AccessState : std::int32_t {
  TOV_CLR = 0,   // free
  TOV_WAIT = 1,  // share requested, the server's answer not yet seen
  TOV_USE = 2,   // share in use
};

struct TOV_AccessInfo_ST {
  std::int32_t State;
  std::uint32_t TreeId;
  std::uint32_t ProcessId;
  std::uint64_t SessionId;
  tov::WText<384> SharePath;
  tov::WText<128> ClusterNodeName;
  tov::WText<128> ClientComputerName;
  tov::WText<128> ClientUserName;
  std::uint64_t SecondsIdle;
  std::uint64_t SecondsExists;
  tov::WText<128> Dialect;
  tov::WText<128> SV_Port;
  tov::WText<128> CL_Port;
  tov::WText<128> SV_IP;
  tov::WText<128> CL_IP;
};

// Makes the entry all zero, which frees it.
void TOV_AccessInfoZero(TOV_AccessInfo_ST& entry);

// Searches or clears the table of `count` entries; `flg` selects the mode:
// 0 first free entry; 1 first waiting entry of ProcessId, SessionId and
// CL_IP; 2 first entry in use of TreeId, ProcessId, SessionId and CL_IP
// (all three return its index or -1); 3 zero every entry not free; 4 and 5
// zero the waiting entries of CL_IP (these return count - 1, the last index
// visited). Any other `flg` returns -1 and leaves the table alone. Every
// mode visits all `count` entries, lowest index first.
std::int32_t TOV_AccessInfoGet(std::int32_t TreeId, std::uint32_t ProcessId, std::uint64_t SessionId,
                               std::u16string_view CL_IP, TOV_AccessInfo_ST* TOV_AccessInfo, std::int32_t count,
                               std::int32_t flg);

// Frees (zeroes) the entries whose tree or session the client has given up:
// every waiting or in-use entry of the tree (TREE_DISCONNECT), or of the
// session (LOGOFF). Returns the number of entries freed.
std::int32_t TOV_AccessInfoFreeTree(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view CL_IP,
                                    TOV_AccessInfo_ST* TOV_AccessInfo, std::int32_t count);
std::int32_t TOV_AccessInfoFreeSession(std::uint64_t SessionId, std::u16string_view CL_IP,
                                       TOV_AccessInfo_ST* TOV_AccessInfo, std::int32_t count);
