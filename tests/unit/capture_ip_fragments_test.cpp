// Reassembly on its own, for IPv4 and IPv6 alike: any order, and the
// datagrams it refuses or gives up (overlaps, contradicting ends, age, too
// many at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/ip_fragments.h"

namespace tov {

namespace {

using tov::IpPacket;
using tov::IpReassembly;
using Bytes = std::vector<std::uint8_t>;

struct Piece {
  std::uint32_t offset;
  std::uint32_t length;
  bool more;
};

// The datagram's payload bytes count up from 0, so that any misplaced byte shows.
IpPacket Fragment(const Bytes& payload, const Piece& p, std::uint32_t id = 1, bool v6 = false) {
  IpPacket f;
  f.source = *tov::ParseAddress(v6 ? "fd00::2" : "10.0.0.2");
  f.destination = *tov::ParseAddress(v6 ? "fd00::1" : "10.0.0.1");
  f.protocol = 6;
  f.id = id;
  f.more_fragments = p.more;
  f.fragment_offset = p.offset;
  f.payload = std::span<const std::uint8_t>(payload).subspan(p.offset, p.length);
  f.payload_len = p.length;
  return f;
}

Bytes Counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

struct Case {
  const char* what;
  std::vector<Piece> pieces;
  IpReassembly::Result last;
};

class ReassemblyTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReassemblyTest, LastFragmentDecidesInBothFamilies) {
  const Case& c = GetParam();
  const Bytes payload = Counting(100);
  for (const bool v6 : {false, true}) {
    IpReassembly r;
    std::span<const std::uint8_t> whole;
    IpReassembly::Result result{};
    for (const Piece& p : c.pieces) result = r.Add(Fragment(payload, p, 1, v6), 0, whole);
    EXPECT_EQ(result, c.last) << c.what << (v6 ? " (IPv6)" : " (IPv4)");
    if (result == IpReassembly::Result::Complete) {
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), payload.begin(), payload.end())) << c.what;
    }
    EXPECT_EQ(r.in_progress(), result == IpReassembly::Result::Incomplete ? 1u : 0u) << c.what;
  }
}

// Fragments of the same id from the two families are two datagrams, and an
// IPv4 datagram may not grow past what its total length field can say.
TEST(Reassembly, FamiliesApartAndIpv4KeptToItsSize) {
  const Bytes payload = Counting(100);
  std::span<const std::uint8_t> whole;
  IpReassembly r;
  r.Add(Fragment(payload, {0, 48, true}, 7, false), 0, whole);
  EXPECT_EQ(r.Add(Fragment(payload, {48, 52, false}, 7, true), 0, whole), IpReassembly::Result::Incomplete);
  EXPECT_EQ(r.in_progress(), 2u);

  const Bytes big = Counting(65536);
  const Piece past_ipv4{65512, 8, false};  // ends at 65520: past 65515, within 65527
  EXPECT_EQ(r.Add(Fragment(big, past_ipv4, 9, false), 0, whole), IpReassembly::Result::Malformed);
  EXPECT_EQ(r.Add(Fragment(big, past_ipv4, 9, true), 0, whole), IpReassembly::Result::Incomplete);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReassemblyTest,
    ::testing::Values(Case{"in order", {{0, 48, true}, {48, 48, true}, {96, 4, false}}, IpReassembly::Result::Complete},
                      Case{"last first", {{96, 4, false}, {0, 48, true}, {48, 48, true}}, IpReassembly::Result::Complete},
                      Case{"a hole", {{0, 48, true}, {96, 4, false}}, IpReassembly::Result::Incomplete},
                      Case{"overlap", {{0, 48, true}, {40, 56, true}}, IpReassembly::Result::Malformed},
                      Case{"repeated", {{0, 48, true}, {0, 48, true}}, IpReassembly::Result::Malformed},
                      Case{"two ends", {{96, 4, false}, {48, 8, false}}, IpReassembly::Result::Malformed},
                      Case{"data past the end", {{48, 8, false}, {56, 8, true}}, IpReassembly::Result::Malformed},
                      Case{"odd middle length", {{0, 44, true}}, IpReassembly::Result::Malformed}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// A datagram waits at most 30 s; past 1,024 at once the oldest goes.
TEST(Reassembly, BoundedInAgeAndNumber) {
  const Bytes payload = Counting(100);
  std::span<const std::uint8_t> whole;
  IpReassembly r;
  r.Add(Fragment(payload, {0, 48, true}), 100, whole);
  EXPECT_EQ(r.Add(Fragment(payload, {48, 52, false}), 130, whole), IpReassembly::Result::Incomplete);
  EXPECT_EQ(r.given_up(), 1u);

  IpReassembly small(2);
  for (std::uint16_t id = 1; id <= 3; ++id) small.Add(Fragment(payload, {0, 48, true}, id), id, whole);
  EXPECT_EQ(small.given_up(), 1u);
  EXPECT_EQ(small.in_progress(), 2u);
  EXPECT_EQ(small.Add(Fragment(payload, {48, 52, false}, 1), 4, whole), IpReassembly::Result::Incomplete)
      << "datagram 1 was the oldest";
  EXPECT_EQ(small.Add(Fragment(payload, {48, 52, false}, 3), 4, whole), IpReassembly::Result::Complete);
}

}  // namespace

}  // namespace tov
