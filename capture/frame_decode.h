// The link header of a captured frame (Ethernet with up to two 802.1Q tags,
// Linux cooked, BSD loopback or none), IPv4 or IPv6 and TCP headers, read
// through the bounds-checked reader. Lengths come from the headers, never
// from the capture alone: Ethernet padding is not payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/address_text.h"
#include "common/byte_reader.h"

namespace tov {

enum class DecodeResult : std::uint8_t {
  Ok,
  NotIp,      // another protocol or address family, tags beyond two, or a link header cut short
  Malformed,  // a header that contradicts itself or its lengths
};

// The framings a capture can have, one for the whole capture.
enum class LinkType : std::uint8_t {
  Ethernet,
  LinuxCooked,   // "any" and other adapters without a link header of their own
  LinuxCooked2,  // the same with the adapter's index
  BsdLoopback,   // the address family in the byte order of the capturing host
  BsdLoopbackNetworkOrder,
  RawIp,  // IPv4 or IPv6, told by the version
  RawIpv4,
  RawIpv6,
};

// The framing of libpcap's link type `datalink` (pcap_datalink); nothing
// for one this program does not read.
std::optional<LinkType> LinkTypeOf(int datalink);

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

// The IP packet of a frame of a capture framed as `link`.
DecodeResult DecodeFrameIp(LinkType link, const ByteReader& frame, IpPacket& out);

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
