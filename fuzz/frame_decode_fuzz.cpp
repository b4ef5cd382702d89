// libFuzzer target over the decoding of captured frames and the reassembly
// of IP fragments, both families. One input is a few frames of one capture:
//
//   [link] ([length, 16 bits little-endian] [length bytes])...
//
// The low 3 bits of the first byte pick the link type (an index into the
// capture target's kLinkTypes), the rest how many seconds pass between two
// frames, so that fragments time out. Each input has a reassembly of its
// own, of few datagrams, so that datagrams are pushed out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/frame_decode.h"
#include "capture/ip_fragments.h"
#include "fuzz/link_types.h"

namespace {

constexpr std::size_t kMaxDatagrams = 3;
constexpr std::int64_t kTimeoutSec = 30;

bool Within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A TCP segment read from `payload`; its payload lies within it and never
// exceeds its length on the wire.
void DecodeSegment(std::span<const std::uint8_t> payload, std::uint32_t wire_len) {
  tov::TcpSegment seg;
  if (tov::DecodeTcp(payload, wire_len, seg) != tov::DecodeResult::Ok) return;
  if (!Within(seg.payload, payload) || seg.payload.size() > seg.payload_len) __builtin_trap();
}

void DecodeFrame(tov::LinkType link, std::span<const std::uint8_t> frame, std::int64_t now,
                 tov::IpReassembly& fragments) {
  tov::IpPacket ip;
  if (tov::DecodeFrameIp(link, tov::ByteReader(frame), ip) != tov::DecodeResult::Ok) return;
  if (!Within(ip.payload, frame) || ip.payload.size() > ip.payload_len) __builtin_trap();
  if (!ip.fragment()) return DecodeSegment(ip.payload, ip.payload_len);
  std::span<const std::uint8_t> whole;
  if (fragments.Add(ip, now, whole) != tov::IpReassembly::Result::Complete) return;
  if (whole.size() > 65535) __builtin_trap();
  DecodeSegment(whole, static_cast<std::uint32_t>(whole.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto link = tov::LinkTypeOf(tov::fuzz::kLinkTypes[data[0] & 0x07]);
  const std::int64_t step = data[0] >> 3;
  tov::IpReassembly fragments(kMaxDatagrams, kTimeoutSec);
  std::int64_t now = 0;
  constexpr std::size_t kRecordHead = 2;
  for (std::size_t at = 1; size - at >= kRecordHead; now += step) {
    const std::size_t length = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - kRecordHead);
    DecodeFrame(*link, {data + at + kRecordHead, length}, now, fragments);
    at += kRecordHead + length;
  }
  return 0;
}
