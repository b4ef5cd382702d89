#pragma once

#include <cstdint>

enum class TOV_Direction : std::uint8_t {
  ServerToClient,  // "Send" in the traces, marked ">>"
  ClientToServer,  // "Recv" in the traces, marked "<<"
};

inline const char* DirectionMark(TOV_Direction d) { return d == TOV_Direction::ServerToClient ? ">>" : "<<"; }
