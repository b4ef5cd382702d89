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

struct TOV_PacketInfo_ST {
  // The length on the wire of the frame that completed the message.
  std::uint32_t PacketLen;
  std::int64_t PacketTime;
  std::int32_t PacketUsec;
  tov::WText<64> TimeText;
  TOV_Direction Direction;
  tov::WText<128> CL_IP;
  tov::WText<128> CL_Port;
  tov::WText<128> SV_IP;
  tov::WText<128> SV_Port;
  std::int32_t SessionIndex;
  SMB2_HEADER_ST Header;
  // What the server answered a CREATE or SET_INFO request; nothing when
  // its response was not seen in time.
  std::optional<tov::smb2::Answer> Answer;
};

inline std::int64_t CaptureMicros(const TOV_PacketInfo_ST& pkt) {
  return tov::Micros({pkt.PacketTime, pkt.PacketUsec});
}
