// The link headers a capture can carry in front of IP: each framing of the
// same packet decodes to the same IP packet, and a link header that is cut
// short or names another protocol never reaches the IP decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "capture/frame_decode.h"
#include "support/frame_builder.h"

namespace tov {

namespace {

using tov::DecodeResult;
using tov::test::Bytes;
using tov::test::FrameSpec;

// Maps the pcap link type number first. A number LinkTypeOf does not know is reported as a test
// failure, but the frame is still decoded as Ethernet so the case's result comparison also runs.
DecodeResult Decode(int datalink, const Bytes& frame, tov::IpPacket& out) {
  const auto link = tov::LinkTypeOf(datalink);
  if (!link) ADD_FAILURE() << "link type " << datalink << " is not read";
  return tov::DecodeFrameIp(link.value_or(tov::LinkType::Ethernet), tov::ByteReader(frame), out);
}

// `frame` with `bytes` written over it at `at`.
Bytes With(Bytes frame, std::size_t at, const Bytes& bytes) {
  // Writes over the bytes in place and never grows the frame, so `at + bytes.size()` must not pass
  // its end. The frame is taken by value, so the caller's copy stays unchanged.
  std::copy(bytes.begin(), bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(at));
  return frame;
}

// One framing of a packet: `frame` builds the bytes from the same FrameSpec the Ethernet reference
// is built from, and `v6` switches the spec to IPv6 addresses.
struct SamePacketCase {
  const char* name;
  int datalink;
  std::function<Bytes(const FrameSpec&)> frame;  // the packet these knobs describe, in this framing
  bool v6;
};

// Only `link_type` changes, so every other knob of the spec (addresses, tags, payload) is shared
// with the reference frame.
Bytes Framed(const FrameSpec& spec, int datalink) {
  FrameSpec framed = spec;
  framed.link_type = datalink;
  return tov::test::BuildFrame(framed);
}

auto As(int datalink) {
  return [datalink](const FrameSpec& spec) { return Framed(spec, datalink); };
}

// A NULL frame from a host of the other byte order, with the AF_INET6 of
// the BSD that took it.
auto NullFrom(const Bytes& family) {
  // The first four bytes of a NULL frame are its family field. They are replaced here, so the rest
  // of the frame is exactly what the builder wrote.
  return [family](const FrameSpec& spec) { return With(Framed(spec, DLT_NULL), 0, family); };
}

class FrameSamePacketTest : public ::testing::TestWithParam<SamePacketCase> {};

TEST_P(FrameSamePacketTest, DecodesToTheIpPacketOfTheEthernetFrame) {
  const SamePacketCase& c = GetParam();
  // A five-byte payload. For IPv6 the addresses change and an `ip6_extensions` entry is added, so
  // the IPv6 cases also decode with it present.
  FrameSpec spec{.payload = Bytes{1, 2, 3, 4, 5}};
  if (c.v6) {
    spec.src_ip = "fd00::2";
    spec.dst_ip = "fe80::1";
    spec.ip6_extensions = {{0}};
  }
  // `ethernet` is the reference: the same spec framed with the builder's default link type.
  const Bytes ethernet = tov::test::BuildFrame(spec), framed = c.frame(spec);
  tov::IpPacket want, got;
  // ASSERT rather than EXPECT, so nothing is compared against a reference that did not decode.
  ASSERT_EQ(Decode(DLT_EN10MB, ethernet, want), DecodeResult::Ok);
  ASSERT_EQ(Decode(c.datalink, framed, got), DecodeResult::Ok);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.destination, want.destination);
  // The builder's protocol must come through every framing unchanged, not only match the
  // reference.
  EXPECT_EQ(got.protocol, 6);
  EXPECT_EQ(got.payload_len, want.payload_len);
  EXPECT_TRUE(std::ranges::equal(got.payload, want.payload));
}

// Each case must decode like the Ethernet frame. The NULL cases put the family in either byte
// order, and both orders are accepted for IPv4 and for each IPv6 family value listed.
INSTANTIATE_TEST_SUITE_P(
    LinkTypes, FrameSamePacketTest,
    ::testing::Values(
        SamePacketCase{"Cooked", DLT_LINUX_SLL, As(DLT_LINUX_SLL), false},
        SamePacketCase{"Cooked6", DLT_LINUX_SLL, As(DLT_LINUX_SLL), true},
        SamePacketCase{"CookedTwoTags", DLT_LINUX_SLL,
                       [](FrameSpec spec) {
                         // Two VLAN tags inside a cooked frame are walked past. Three are refused
                         // in the cases below.
                         spec.vlans = {7, 8};
                         return Framed(spec, DLT_LINUX_SLL);
                       },
                       true},
        SamePacketCase{"Cooked2", DLT_LINUX_SLL2, As(DLT_LINUX_SLL2), false},
        SamePacketCase{"Cooked2Ipv6", DLT_LINUX_SLL2, As(DLT_LINUX_SLL2), true},
        SamePacketCase{"NullLittleEndian", DLT_NULL, NullFrom({2, 0, 0, 0}), false},
        SamePacketCase{"NullBigEndian", DLT_NULL, NullFrom({0, 0, 0, 2}), false},
        SamePacketCase{"NullNetBsdIpv6", DLT_NULL, NullFrom({24, 0, 0, 0}), true},
        SamePacketCase{"NullFreeBsdIpv6BigEndian", DLT_NULL, NullFrom({0, 0, 0, 28}), true},
        SamePacketCase{"NullDarwinIpv6", DLT_NULL, NullFrom({0, 0, 0, 30}), true},
        SamePacketCase{"Loop", DLT_LOOP, As(DLT_LOOP), false},
        SamePacketCase{"LoopIpv6", DLT_LOOP, As(DLT_LOOP), true},
        SamePacketCase{"Raw", DLT_RAW, As(DLT_RAW), false},
        SamePacketCase{"RawIpv6", DLT_RAW, As(DLT_RAW), true},
        SamePacketCase{"Ipv4", DLT_IPV4, As(DLT_IPV4), false},
        SamePacketCase{"Ipv6", DLT_IPV6, As(DLT_IPV6), true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  int datalink;
  Bytes frame;
  DecodeResult result;
};

// Keeps the first `size` bytes; `size` must not exceed the frame's length.
Bytes Cut(const Bytes& frame, std::size_t size) { return Bytes(frame.begin(), frame.begin() + size); }

// Two bytes written over a frame's protocol field to name another protocol.
const Bytes kArp = {0x08, 0x06};
const FrameSpec kIpv6 = {.src_ip = "fd00::2", .dst_ip = "fd00::1"};

class FrameRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A link header cut before its protocol says nothing of IP; one that names
// IP but holds less than an IP header is malformed.
TEST_P(FrameRefusedTest, NeverReadsPastTheLinkHeader) {
  const RefusedCase& c = GetParam();
  tov::IpPacket packet;
  EXPECT_EQ(Decode(c.datalink, c.frame, packet), c.result);
}

// Cut lengths fall on the link header's fields. Ethernet at 13 bytes splits the type ending at
// byte 14. Cooked at 15 splits the protocol at bytes 14–15, at 16 stops just after it, and at 19
// splits the 4-byte tag after it. Cooked2 at 1 splits the leading protocol, at 19 stops inside the
// header. NULL at 3 splits the 4-byte family, at 4 stops right after it. A cut before the protocol
// is NotIp; a cut after it, naming IP with no IP header, is Malformed.
INSTANTIATE_TEST_SUITE_P(
    LinkTypes, FrameRefusedTest,
    ::testing::Values(
        RefusedCase{"EthernetCutInTheType", DLT_EN10MB, Cut(Framed({}, DLT_EN10MB), 13), DecodeResult::NotIp},
        RefusedCase{"EthernetThreeTags", DLT_EN10MB, Framed({.vlans = {1, 2, 3}}, DLT_EN10MB), DecodeResult::NotIp},
        RefusedCase{"CookedCutInTheProtocol", DLT_LINUX_SLL, Cut(Framed({}, DLT_LINUX_SLL), 15), DecodeResult::NotIp},
        RefusedCase{"CookedNothingAfterTheProtocol", DLT_LINUX_SLL, Cut(Framed({}, DLT_LINUX_SLL), 16),
                    DecodeResult::Malformed},
        RefusedCase{"CookedCutInTheTag", DLT_LINUX_SLL, Cut(Framed({.vlans = {7}}, DLT_LINUX_SLL), 19),
                    DecodeResult::NotIp},
        RefusedCase{"CookedArp", DLT_LINUX_SLL, With(Framed({}, DLT_LINUX_SLL), 14, kArp),
                    DecodeResult::NotIp},
        RefusedCase{"CookedThreeTags", DLT_LINUX_SLL, Framed({.vlans = {1, 2, 3}}, DLT_LINUX_SLL), DecodeResult::NotIp},
        RefusedCase{"Cooked2CutInTheProtocol", DLT_LINUX_SLL2, Cut(Framed({}, DLT_LINUX_SLL2), 1), DecodeResult::NotIp},
        RefusedCase{"Cooked2CutInTheHeader", DLT_LINUX_SLL2, Cut(Framed({}, DLT_LINUX_SLL2), 19),
                    DecodeResult::Malformed},
        RefusedCase{"Cooked2Arp", DLT_LINUX_SLL2, With(Framed({}, DLT_LINUX_SLL2), 0, kArp), DecodeResult::NotIp},
        RefusedCase{"NullCutInTheFamily", DLT_NULL, Cut(Framed({}, DLT_NULL), 3), DecodeResult::NotIp},
        RefusedCase{"NullNothingAfterTheFamily", DLT_NULL, Cut(Framed({}, DLT_NULL), 4), DecodeResult::Malformed},
        RefusedCase{"NullOtherFamily", DLT_NULL, With(Framed({}, DLT_NULL), 0, {7, 0, 0, 0}), DecodeResult::NotIp},
        RefusedCase{"NullLinuxInet6", DLT_NULL, With(Framed(kIpv6, DLT_NULL), 0, {10, 0, 0, 0}), DecodeResult::NotIp},
        RefusedCase{"LoopInHostOrder", DLT_LOOP, With(Framed({}, DLT_LOOP), 0, {2, 0, 0, 0}), DecodeResult::NotIp},
        RefusedCase{"LoopCutInTheFamily", DLT_LOOP, Cut(Framed({}, DLT_LOOP), 2), DecodeResult::NotIp},
        RefusedCase{"RawEmpty", DLT_RAW, {}, DecodeResult::Malformed},
        RefusedCase{"RawOtherVersion", DLT_RAW, With(Framed({}, DLT_RAW), 0, {0x55}), DecodeResult::NotIp},
        RefusedCase{"Ipv4GivenIpv6", DLT_IPV4, Framed(kIpv6, DLT_IPV6),
                    DecodeResult::NotIp},
        RefusedCase{"Ipv6GivenIpv4", DLT_IPV6, Framed({}, DLT_IPV4), DecodeResult::NotIp}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace tov
