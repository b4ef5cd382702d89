// Ethernet (with up to two 802.1Q tags), IPv4 or IPv6 and TCP headers of a
// captured frame, read through the bounds-checked reader. Lengths come from
// the headers, never from the capture alone: Ethernet padding is not payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/address_text.h"
#include "common/byte_reader.h"

namespace tov {

enum class DecodeResult : std::uint8_t {
  Ok,
  NotIp,      // another EtherType, or tags beyond two
  Malformed,  // a header that contradicts itself or its lengths
};

// An IPv4 datagram, or an IPv6 packet past its extension headers: for IPv6
// `protocol` is the first header the walk did not pass (the upper layer, or
// ESP, "no next header" or one unknown), and a fragment's fields come from
// its fragment header.
struct IpPacket {
  IpAddress source;
  IpAddress destination;
  std::uint8_t protocol = 0;
  std::uint32_t id = 0;  // 16 bits in IPv4, 32 in an IPv6 fragment header
  bool more_fragments = false;
  std::uint32_t fragment_offset = 0;  // in bytes
  // The payload as captured, and its length on the wire (larger when the
  // capture cut the frame short).
  std::span<const std::uint8_t> payload;
  std::uint32_t payload_len = 0;

  bool fragment() const { return more_fragments || fragment_offset != 0; }
};

DecodeResult DecodeEthernetIp(const ByteReader& frame, IpPacket& out);

// TCP flags ([RFC 9293] 3.1).
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpSyn = 0x02;
constexpr std::uint8_t kTcpRst = 0x04;
constexpr std::uint8_t kTcpAck = 0x10;

struct TcpSegment {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0;
  std::span<const std::uint8_t> payload;  // as captured
  std::uint32_t payload_len = 0;          // on the wire
};

// `ip_payload` holds the captured bytes of an IP payload of `wire_len` bytes.
DecodeResult DecodeTcp(std::span<const std::uint8_t> ip_payload, std::uint32_t wire_len, TcpSegment& out);

}  // namespace tov
