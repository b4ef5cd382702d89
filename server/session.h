// Snapshots of the server's SMB sessions, and the client's host name.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/direction.h"
#include "common/wtext.h"
#include "server/state_source.h"

struct TOV_SmbSession_ST {
  std::uint64_t SessionId;
  tov::WText<128> ScopeName;
  tov::WText<128> ClusterNodeName;
  tov::WText<128> ClientComputerName;
  tov::WText<128> ClientUserName;
  std::uint64_t NumOpens;
  std::uint64_t SecondsIdle;
  std::uint64_t SecondsExists;
  tov::WText<128> Dialect;
  tov::WText<128> TransportName;
  std::int32_t SmbInstance;
};

// Fills at most `SmbDataMaxCount` rows from the start of `TOV_SmbSession`
// with the sessions the source gives for the frame captured at `t`; returns
// the number of rows filled. Rows past that number are not touched.
std::int32_t TOV_SMB_SessionGet(tov::StateSource& source, tov::CaptureTime t, TOV_SmbSession_ST* TOV_SmbSession,
                                std::int32_t SmbDataMaxCount);

// Index of the first of `count` rows whose ClientComputerName equals `CL_IP`,
// or -1.
std::int32_t TOV_SMB_SessionFind(const TOV_SmbSession_ST* TOV_SmbSession, std::int32_t count,
                                 std::u16string_view CL_IP);

// Replaces the row's ClientComputerName (a dotted IPv4 address) by the
// client's host name, or by the empty text when it has none.
void TOV_ClientNameGet(TOV_SmbSession_ST& session, TOV_Direction direction);
