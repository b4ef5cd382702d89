/*
 * Tests WText, a fixed-capacity char16_t text, and ByteReader, whose reads over a byte span refuse
 * anything past its end.
 */
#include <gtest/gtest.h>

#include "common/byte_reader.h"
#include "common/wtext.h"

namespace tov {

namespace {

using tov::WText;

TEST(WText, TruncatesAtCapacityAndStaysTerminated) {
  // Capacity counts the terminator, so WText<4> keeps 3 characters and a later append is dropped.
  WText<4> t(u"abcdef");
  EXPECT_EQ(t.view(), u"abc");
  t.append(u"x");
  EXPECT_EQ(t.view(), u"abc");
  WText<8> u(u"ab");
  // WText<8> holds 7 characters: "ab" plus the first five of "cdefghij".
  u.append(u"cdefghij");
  EXPECT_EQ(u.view(), u"abcdefg");
}

TEST(WText, TakesUtf16LeBytesWithOddLengthAndLimit) {
  const std::uint8_t bytes[] = {'a', 0, 'b', 0, 'c', 0, 'd'};
  WText<16> t;
  // Seven bytes give three whole UTF-16LE units, and the odd last byte is dropped; the second call
  // stops after 2 units.
  t.assign_utf16le(bytes);
  EXPECT_EQ(t.view(), u"abc");
  t.assign_utf16le(bytes, 2);
  EXPECT_EQ(t.view(), u"ab");
}

TEST(WText, ConvertsBothWaysThroughUtf8) {
  WText<64> t;
  t.assign_utf8("空きテーブル \xF0\x9F\x98\x80 x");
  EXPECT_STREQ(tov::U8(t).c_str(), "空きテーブル \xF0\x9F\x98\x80 x");
  t.assign_utf8("bad \xFF byte");
  EXPECT_STREQ(tov::U8(t).c_str(), "bad \xEF\xBF\xBD byte");
}

TEST(WText, FindCutCompare) {
  WText<32> t(u"report.txt:Zone.Identifier");
  t.cut(t.find(u":Zone.Identifier"));
  EXPECT_EQ(t, WText<16>(u"report.txt"));  // different capacities compare by text
  EXPECT_FALSE(t == WText<32>(u"report"));
}

TEST(ByteReader, NeverReadsPastTheEnd) {
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  const tov::ByteReader r(bytes);
  EXPECT_EQ(r.le16(0), 0x0201);
  EXPECT_EQ(r.be16(3), 0x0405);
  EXPECT_EQ(r.le32(1), 0x05040302u);
  // le32 at offset 2 would need bytes 2 to 5 of a 5-byte span, so the read tests false.
  EXPECT_FALSE(r.le32(2));
  EXPECT_FALSE(r.u8(5));
  EXPECT_FALSE(r.le64(0));
  EXPECT_FALSE(r.bytes(4, SIZE_MAX));
  EXPECT_EQ(r.from(4).size(), 1u);
  EXPECT_EQ(r.from(9).size(), 0u);
  // tail clamps: from offset 3, at most 100 bytes gives the 2 that remain.
  EXPECT_EQ(r.tail(3, 100).size(), 2u);
}

}  // namespace

}  // namespace tov
