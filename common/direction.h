#pragma once

#include <cstdint>

namespace tov {

enum class Direction : std::uint8_t {
  ServerToClient,  // "Send" in the traces, marked ">>"
  ClientToServer,  // "Recv" in the traces, marked "<<"
};

inline const char* DirectionMark(Direction d) { return d == Direction::ServerToClient ? ">>" : "<<"; }

}  // namespace tov
