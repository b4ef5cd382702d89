// The packet the dispatcher builds from each message for the command
// handlers: the message's own bytes, its header at offset 0.
#pragma once

#include <cstdint>
#include <span>

#include "common/byte_reader.h"
#include "common/direction.h"
#include "common/wtext.h"

// [MS-SMB2] 2.2.1.2: the SMB2 packet header, synchronous form, little-endian.
// Only the fields the program uses are decoded; requests and responses share
// the layout and are told apart by the frame's direction alone.
struct SMB2_HEADER_ST {
  std::uint8_t ProtocolId[4];
  std::uint16_t Command;
  std::uint32_t ProcessId;
  std::uint32_t TreeId;
  std::uint64_t SessionId;
};
using SMB2_HEADER_REQUEST_ST = SMB2_HEADER_ST;
using SMB2_HEADER_RESPONSE_ST = SMB2_HEADER_ST;

struct TOV_PacketInfo_ST {
  std::span<const std::uint8_t> PacketData;  // the bytes kept of the message
  // CaptureLen: their number; PacketLen: the length on the wire of the frame
  // that completed the message.
  std::uint32_t CaptureLen;
  std::uint32_t PacketLen;
  std::int64_t PacketTime;
  std::int32_t PacketUsec;
  tov::WText<64> TimeText;
  TOV_Direction Direction;
  std::uint32_t HeaderOffset;
  std::uint32_t BodyOffset;
  std::uint32_t RemainLen;
  tov::WText<128> CL_IP;
  tov::WText<128> CL_Port;
  tov::WText<128> SV_IP;
  tov::WText<128> SV_Port;
  std::int32_t SessionIndex;
  SMB2_HEADER_ST Header;

  // The SMB2 body: the captured bytes after the 64-byte header. Handlers
  // read the body through this view only, at the offsets of its layout.
  tov::ByteReader Body() const { return tov::ByteReader(PacketData).from(BodyOffset); }
};
