// The packet the dispatcher builds from each decoded message for the command
// handlers: its time, direction, endpoint texts, header and matched session.
// The handlers read the message's fields from its typed body, never bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "common/capture_time.h"
#include "common/direction.h"
#include "common/wtext.h"
#include "smb2/answer.h"
#include "smb2/header.h"

namespace tov {

struct PacketInfo {
  // The length on the wire of the frame that completed the message.
  std::uint32_t PacketLen;
  std::int64_t PacketTime;
  std::int32_t PacketUsec;
  tov::WText<64> TimeText;
  tov::Direction Direction;
  tov::WText<128> ClientIp;
  tov::WText<128> ClientPort;
  tov::WText<128> ServerIp;
  tov::WText<128> ServerPort;
  std::int32_t SessionIndex;
  Smb2Header Header;
  // What the server answered a CREATE or SET_INFO request; nothing when
  // its response was not seen in time.
  std::optional<tov::smb2::Answer> Answer;
};

inline std::int64_t CaptureMicros(const PacketInfo& pkt) {
  return tov::Micros({pkt.PacketTime, pkt.PacketUsec});
}

}  // namespace tov
