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
