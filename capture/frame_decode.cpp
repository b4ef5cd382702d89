#include "capture/frame_decode.h"

#include <pcap/dlt.h>

#include <algorithm>

namespace tov {
namespace {

constexpr std::size_t kEtherTypeAt = 12;
constexpr std::size_t kEtherTypeSize = 2;
constexpr std::size_t kVlanTagSize = 4;
constexpr std::size_t kMaxVlanTags = 2;
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;      // IEEE 802.1Q
constexpr std::uint16_t kEtherTypeProvider = 0x88A8;  // IEEE 802.1ad, the outer tag of two

// Linux cooked capture (LINKTYPE_LINUX_SLL): packet type, ARPHRD type,
// address length and 8 address bytes, then the protocol, an EtherType.
// libpcap puts a tag the adapter stripped back in front of the protocol,
// as it stands on Ethernet.
constexpr std::size_t kCookedProtocolAt = 14;
// Version 2 (LINKTYPE_LINUX_SLL2): the protocol first, then reserved bytes,
// interface index, ARPHRD type, packet type, address length and 8 address
// bytes; libpcap puts no tag back into it.
constexpr std::size_t kCooked2ProtocolAt = 0;
constexpr std::size_t kCooked2HeaderSize = 20;

// BSD loopback (LINKTYPE_NULL, LINKTYPE_LOOP): a 4-byte address family.
// AF_INET6 differs between the BSDs.
constexpr std::size_t kLoopbackHeaderSize = 4;
constexpr std::uint32_t kBsdInet = 2;
constexpr std::uint32_t kBsdInet6NetOpenBsd = 24;
constexpr std::uint32_t kBsdInet6FreeBsd = 28;
constexpr std::uint32_t kBsdInet6Darwin = 30;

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

// RFC 8200 3, 4.
constexpr std::size_t kIp6HeaderSize = 40;
constexpr std::uint8_t kIpVersion6 = 6;
constexpr std::size_t kIp6PayloadLengthAt = 4;
constexpr std::size_t kIp6NextHeaderAt = 6;
constexpr std::size_t kIp6SourceAt = 8;
constexpr std::size_t kIp6DestinationAt = 24;
constexpr std::size_t kIp6AddressSize = 16;
constexpr std::uint8_t kIp6HopByHop = 0;
constexpr std::uint8_t kIp6Routing = 43;
constexpr std::uint8_t kIp6Fragment = 44;
constexpr std::uint8_t kIp6DestinationOptions = 60;
constexpr std::size_t kIp6ExtensionLengthAt = 1;  // in 8-byte units, not counting the first 8
constexpr std::size_t kIp6ExtensionUnit = 8;
constexpr std::size_t kIp6FragmentHeaderSize = 8;
constexpr std::size_t kIp6FragmentOffsetAt = 2;
constexpr std::size_t kIp6FragmentIdAt = 4;
constexpr std::uint16_t kIp6FragmentOffsetMask = 0xFFF8;  // already in bytes: the offset sits 3 bits up
constexpr std::uint16_t kIp6MoreFragments = 0x0001;

// RFC 9293 3.1.
constexpr std::size_t kTcpMinHeaderSize = 20;
constexpr std::size_t kTcpSeqAt = 4;
constexpr std::size_t kTcpAckAt = 8;
constexpr std::size_t kTcpDataOffsetAt = 12;
constexpr std::size_t kTcpFlagsAt = 13;

std::uint32_t Be32(const ByteReader& r, std::size_t off) {
  return static_cast<std::uint32_t>(*r.be16(off)) << 16 | *r.be16(off + 2);
}

std::uint32_t Swapped(std::uint32_t v) {
  return (v & 0xFF) << 24 | (v & 0xFF00) << 8 | (v >> 8 & 0xFF00) | v >> 24;
}

IpAddress::V6Bytes Ip6Address(const ByteReader& ip, std::size_t at) {
  IpAddress::V6Bytes bytes;
  std::copy_n(ip.bytes(at, kIp6AddressSize)->begin(), kIp6AddressSize, bytes.begin());
  return bytes;
}

DecodeResult DecodeIpv4(const ByteReader& ip, IpPacket& out) {
  const auto version_ihl = ip.u8(0);
  if (!version_ihl || !ip.has(0, kIpMinHeaderSize)) return DecodeResult::Malformed;
  if ((*version_ihl >> 4) != kIpVersion4) return DecodeResult::NotIp;
  const std::size_t header_size = (*version_ihl & 0x0F) * 4u;
  const std::uint16_t total = *ip.be16(kIpTotalLengthAt);
  if (header_size < kIpMinHeaderSize || total < header_size || !ip.has(0, header_size)) {
    return DecodeResult::Malformed;
  }
  const std::uint16_t fragment = *ip.be16(kIpFragmentAt);
  IpAddress::V4Bytes source, destination;
  std::copy_n(ip.bytes(kIpSourceAt, 4)->begin(), 4, source.begin());
  std::copy_n(ip.bytes(kIpDestinationAt, 4)->begin(), 4, destination.begin());
  out.source = IpAddress::V4(source);
  out.destination = IpAddress::V4(destination);
  out.protocol = *ip.u8(kIpProtocolAt);
  out.id = *ip.be16(kIpIdAt);
  out.more_fragments = (fragment & kIpMoreFragments) != 0;
  out.fragment_offset = (fragment & kIpFragmentOffsetMask) * kFragmentUnit;
  out.payload_len = total - static_cast<std::uint32_t>(header_size);
  out.payload = ip.tail(header_size, out.payload_len);
  return DecodeResult::Ok;
}

// Walks the extension headers RFC 8200 4.1 lets come before the upper layer;
// after a fragment header the rest is the fragment's data, read only once
// the whole packet is put together. A header cut off by the capture or
// running past the payload makes the packet malformed.
DecodeResult DecodeIpv6(const ByteReader& ip, IpPacket& out) {
  const auto version = ip.u8(0);
  if (!version || !ip.has(0, kIp6HeaderSize)) return DecodeResult::Malformed;
  if ((*version >> 4) != kIpVersion6) return DecodeResult::NotIp;
  const std::size_t end = kIp6HeaderSize + *ip.be16(kIp6PayloadLengthAt);
  out.source = IpAddress::V6(Ip6Address(ip, kIp6SourceAt));
  out.destination = IpAddress::V6(Ip6Address(ip, kIp6DestinationAt));
  out.more_fragments = false;
  out.fragment_offset = 0;
  out.id = 0;
  std::uint8_t next = *ip.u8(kIp6NextHeaderAt);
  std::size_t at = kIp6HeaderSize;
  for (bool walking = true; walking;) {
    switch (next) {
      case kIp6HopByHop:
      case kIp6Routing:
      case kIp6DestinationOptions: {
        const auto length = ip.u8(at + kIp6ExtensionLengthAt);
        const auto following = ip.u8(at);
        const std::size_t size = length ? (*length + 1u) * kIp6ExtensionUnit : 0;
        if (!length || !following || end - at < size) return DecodeResult::Malformed;
        next = *following;
        at += size;
        break;
      }
      case kIp6Fragment: {
        if (!ip.has(at, kIp6FragmentHeaderSize) || end - at < kIp6FragmentHeaderSize) return DecodeResult::Malformed;
        const std::uint16_t fragment = *ip.be16(at + kIp6FragmentOffsetAt);
        out.id = Be32(ip, at + kIp6FragmentIdAt);
        out.fragment_offset = fragment & kIp6FragmentOffsetMask;
        out.more_fragments = (fragment & kIp6MoreFragments) != 0;
        next = *ip.u8(at);
        at += kIp6FragmentHeaderSize;
        walking = false;
        break;
      }
      default:
        walking = false;
    }
  }
  out.protocol = next;
  out.payload_len = static_cast<std::uint32_t>(end - at);
  out.payload = ip.tail(at, out.payload_len);
  return DecodeResult::Ok;
}

DecodeResult DecodeEtherTypeIp(std::optional<std::uint16_t> type, const ByteReader& ip, IpPacket& out) {
  if (type == kEtherTypeIpv4) return DecodeIpv4(ip, out);
  if (type == kEtherTypeIpv6) return DecodeIpv6(ip, out);
  return DecodeResult::NotIp;
}

// The EtherType at `type_at`; where a VLAN tag stands there instead, the
// one behind it, for up to two tags.
DecodeResult DecodeTaggedIp(const ByteReader& frame, std::size_t type_at, IpPacket& out) {
  auto type = frame.be16(type_at);
  for (std::size_t tags = 0; type && (*type == kEtherTypeVlan || *type == kEtherTypeProvider); ++tags) {
    if (tags == kMaxVlanTags) return DecodeResult::NotIp;
    type_at += kVlanTagSize;
    type = frame.be16(type_at);
  }
  return DecodeEtherTypeIp(type, frame.from(type_at + kEtherTypeSize), out);
}

bool IsBsdInet6(std::uint32_t family) {
  return family == kBsdInet6NetOpenBsd || family == kBsdInet6FreeBsd || family == kBsdInet6Darwin;
}

// The family of LINKTYPE_NULL is in the byte order of the host that
// captured, which the frame does not tell; the families are small numbers,
// so one read the wrong way round is far from all of them and the order
// that names a family is the right one.
DecodeResult DecodeLoopbackIp(const ByteReader& frame, bool network_order, IpPacket& out) {
  const auto little_endian = frame.le32(0);
  if (!little_endian) return DecodeResult::NotIp;
  std::uint32_t family = Swapped(*little_endian);
  if (!network_order && family != kBsdInet && !IsBsdInet6(family)) family = *little_endian;
  const ByteReader ip = frame.from(kLoopbackHeaderSize);
  if (family == kBsdInet) return DecodeIpv4(ip, out);
  if (IsBsdInet6(family)) return DecodeIpv6(ip, out);
  return DecodeResult::NotIp;
}

DecodeResult DecodeRawIp(const ByteReader& ip, IpPacket& out) {
  const auto version = ip.u8(0);
  if (!version) return DecodeResult::Malformed;
  return (*version >> 4) == kIpVersion6 ? DecodeIpv6(ip, out) : DecodeIpv4(ip, out);
}

}  // namespace

std::optional<LinkType> LinkTypeOf(int datalink) {
  switch (datalink) {
    case DLT_EN10MB:
      return LinkType::Ethernet;
    case DLT_LINUX_SLL:
      return LinkType::LinuxCooked;
    case DLT_LINUX_SLL2:
      return LinkType::LinuxCooked2;
    case DLT_NULL:
      return LinkType::BsdLoopback;
    case DLT_LOOP:
      return LinkType::BsdLoopbackNetworkOrder;
    case DLT_RAW:
      return LinkType::RawIp;
    case DLT_IPV4:
      return LinkType::RawIpv4;
    case DLT_IPV6:
      return LinkType::RawIpv6;
    default:
      return std::nullopt;
  }
}

DecodeResult DecodeFrameIp(LinkType link, const ByteReader& frame, IpPacket& out) {
  switch (link) {
    case LinkType::Ethernet:
      return DecodeTaggedIp(frame, kEtherTypeAt, out);
    case LinkType::LinuxCooked:
      return DecodeTaggedIp(frame, kCookedProtocolAt, out);
    case LinkType::LinuxCooked2:
      return DecodeEtherTypeIp(frame.be16(kCooked2ProtocolAt), frame.from(kCooked2HeaderSize), out);
    case LinkType::BsdLoopback:
      return DecodeLoopbackIp(frame, /*network_order=*/false, out);
    case LinkType::BsdLoopbackNetworkOrder:
      return DecodeLoopbackIp(frame, /*network_order=*/true, out);
    case LinkType::RawIp:
      return DecodeRawIp(frame, out);
    case LinkType::RawIpv4:
      return DecodeIpv4(frame, out);
    case LinkType::RawIpv6:
      return DecodeIpv6(frame, out);
  }
  return DecodeResult::NotIp;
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
