/*
 * Tests address parsing and canonical text. Each table row is parsed with ParseAddress and, when
 * accepted, written back with AddressText and compared with its expected form. Other tests check
 * that the longest scoped text fits kAddressTextSize, that an IPv4-mapped IPv6 address equals and
 * hashes like its IPv4 address, and that the scope tells link-local addresses apart.
 */
#include <gtest/gtest.h>

#include "common/address_text.h"

namespace tov {

namespace {

using tov::AddressText;
using tov::IpAddress;
using tov::ParseAddress;

// Text in, the canonical text out (RFC 5952 4), or "" when refused.
struct TextCase {
  const char* in;
  const char* canonical;
};

constexpr TextCase kTextCases[] = {
    {"10.0.0.1", "10.0.0.1"},
    {"255.255.255.255", "255.255.255.255"},
    {"::", "::"},
    {"::1", "::1"},
    {"1::", "1::"},
    {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // equal runs: the first is shortened
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
    {"2001:DB8::A", "2001:db8::a"},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
    {"2001:db8::0:1", "2001:db8::1"},
    {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},  // the longer run wins
    {"fd00:231:7::1", "fd00:231:7::1"},
    {"::ffff:1.2.3.4", "1.2.3.4"},  // IPv4-mapped is the IPv4 client
    {"::ffff:102:304", "1.2.3.4"},
    {"::1.2.3.4", "::102:304"},
    {"fe80::1%3", "fe80::1%3"},
    {"fe80::1", "fe80::1"},
    // refused
    {"", ""},
    {"1.2.3", ""},
    {"01.2.3.4", ""},
    {"1.2.3.256", ""},
    {":::", ""},
    {"1::2::3", ""},
    {"1:2:3:4:5:6:7", ""},
    {"1:2:3:4:5:6:7:8:9", ""},
    {"1:2:3:4:5:6:7::8", ""},
    {"12345::", ""},
    {"1:", ""},
    {"g::", ""},
    {"2001:db8::1%3", ""},  // a scope belongs to a link-local address only
    {"fe80::1%", ""},
    {"fe80::1%eth0", ""},
    {"1.2.3.4::", ""},
};

TEST(IpAddress, ParsesAndWritesCanonicalText) {
  for (const TextCase& c : kTextCases) {
    const auto parsed = ParseAddress(c.in);
    // A refused parse maps to an empty string, so it matches the empty canonical text of refused
    // rows; streaming c.in names the row that failed.
    EXPECT_EQ(parsed ? AddressText(*parsed) : std::string(), c.canonical) << c.in;
  }
}

TEST(IpAddress, LongestTextFitsItsBuffer) {
  const auto a = ParseAddress("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295");
  ASSERT_TRUE(a);
  char text[tov::kAddressTextSize];
  // 50 is 39 characters of address, the '%' and the ten digits of the largest 32-bit scope; the
  // buffer must also hold the terminator for EXPECT_STREQ.
  EXPECT_EQ(tov::FormatAddress(*a, text), 50u);
  EXPECT_STREQ(text, "fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295");
}

TEST(IpAddress, MappedAddressEqualsTheIpv4One) {
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 2};
  const IpAddress v4 = IpAddress::V4({10, 0, 0, 2});
  EXPECT_EQ(IpAddress::V6(mapped), v4);
  EXPECT_EQ(IpAddress::V6(mapped).Hash(), v4.Hash());
  // The mapped form is kept as IPv4, with v6() false and four bytes, which is why equality and
  // Hash agree with v4.
  EXPECT_FALSE(IpAddress::V6(mapped).v6());
  EXPECT_EQ(IpAddress::V6(mapped).bytes().size(), 4u);
}

TEST(IpAddress, ScopeTellsLinkLocalAddressesApart) {
  const IpAddress one = *ParseAddress("fe80::1%1");
  EXPECT_NE(one, *ParseAddress("fe80::1%2"));
  // Adding scope 1 to the unscoped parse gives the same value as parsing the %1 suffix.
  EXPECT_EQ(one, ParseAddress("fe80::1")->WithScope(1));
  EXPECT_EQ(ParseAddress("fd00::1")->WithScope(1).scope(), 0u);  // not link-local: no scope
  EXPECT_NE(*ParseAddress("::"), *ParseAddress("0.0.0.0"));      // the families differ
}

}  // namespace

}  // namespace tov
