#include "capture/frame_decode.h"

#include <algorithm>

namespace tov {
namespace {

constexpr std::size_t kEthernetHeaderSize = 14;
constexpr std::size_t kEtherTypeAt = 12;
constexpr std::size_t kVlanTagSize = 4;
constexpr std::size_t kMaxVlanTags = 2;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;      // IEEE 802.1Q
constexpr std::uint16_t kEtherTypeProvider = 0x88A8;  // IEEE 802.1ad, the outer tag of two

// RFC 791 3.1.
constexpr std::size_t kIpMinHeaderSize = 20;
constexpr std::uint8_t kIpVersion4 = 4;
constexpr std::size_t kIpTotalLengthAt = 2;
constexpr std::size_t kIpIdAt = 4;
constexpr std::size_t kIpFragmentAt = 6;
constexpr std::size_t kIpProtocolAt = 9;
constexpr std::size_t kIpSourceAt = 12;
constexpr std::size_t kIpDestinationAt = 16;
constexpr std::uint16_t kIpMoreFragments = 0x2000;
constexpr std::uint16_t kIpFragmentOffsetMask = 0x1FFF;
constexpr std::uint32_t kFragmentUnit = 8;

// RFC 9293 3.1.
constexpr std::size_t kTcpMinHeaderSize = 20;
constexpr std::size_t kTcpSeqAt = 4;
constexpr std::size_t kTcpAckAt = 8;
constexpr std::size_t kTcpDataOffsetAt = 12;
constexpr std::size_t kTcpFlagsAt = 13;

std::uint32_t Be32(const ByteReader& r, std::size_t off) {
  return static_cast<std::uint32_t>(*r.be16(off)) << 16 | *r.be16(off + 2);
}

}  // namespace

DecodeResult DecodeEthernetIpv4(const ByteReader& frame, Ipv4Packet& out) {
  std::size_t type_at = kEtherTypeAt;
  auto type = frame.be16(type_at);
  for (std::size_t tags = 0; type && (*type == kEtherTypeVlan || *type == kEtherTypeProvider); ++tags) {
    if (tags == kMaxVlanTags) return DecodeResult::NotIpv4;
    type_at += kVlanTagSize;
    type = frame.be16(type_at);
  }
  if (!type || *type != kEtherTypeIpv4) return DecodeResult::NotIpv4;
  const ByteReader ip = frame.from(type_at + 2);
  static_assert(kEthernetHeaderSize == kEtherTypeAt + 2);

  const auto version_ihl = ip.u8(0);
  if (!version_ihl || !ip.has(0, kIpMinHeaderSize)) return DecodeResult::Malformed;
  if ((*version_ihl >> 4) != kIpVersion4) return DecodeResult::NotIpv4;
  const std::size_t header_size = (*version_ihl & 0x0F) * 4u;
  const std::uint16_t total = *ip.be16(kIpTotalLengthAt);
  if (header_size < kIpMinHeaderSize || total < header_size || !ip.has(0, header_size)) {
    return DecodeResult::Malformed;
  }
  const std::uint16_t fragment = *ip.be16(kIpFragmentAt);
  std::copy_n(ip.bytes(kIpSourceAt, 4)->begin(), 4, out.source.begin());
  std::copy_n(ip.bytes(kIpDestinationAt, 4)->begin(), 4, out.destination.begin());
  out.protocol = *ip.u8(kIpProtocolAt);
  out.id = *ip.be16(kIpIdAt);
  out.more_fragments = (fragment & kIpMoreFragments) != 0;
  out.fragment_offset = (fragment & kIpFragmentOffsetMask) * kFragmentUnit;
  out.payload_len = total - static_cast<std::uint32_t>(header_size);
  out.payload = ip.tail(header_size, out.payload_len);
  return DecodeResult::Ok;
}

DecodeResult DecodeTcp(std::span<const std::uint8_t> ip_payload, std::uint32_t wire_len, TcpSegment& out) {
  const ByteReader tcp(ip_payload);
  if (!tcp.has(0, kTcpMinHeaderSize)) return DecodeResult::Malformed;
  const std::size_t header_size = (*tcp.u8(kTcpDataOffsetAt) >> 4) * 4u;
  if (header_size < kTcpMinHeaderSize || header_size > wire_len || !tcp.has(0, header_size)) {
    return DecodeResult::Malformed;
  }
  out.source_port = *tcp.be16(0);
  out.destination_port = *tcp.be16(2);
  out.seq = Be32(tcp, kTcpSeqAt);
  out.ack = Be32(tcp, kTcpAckAt);
  out.flags = *tcp.u8(kTcpFlagsAt);
  out.payload_len = wire_len - static_cast<std::uint32_t>(header_size);
  out.payload = tcp.tail(header_size, out.payload_len);
  return DecodeResult::Ok;
}

}  // namespace tov
