#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tracking/access_table.h"

namespace {

struct Slot {
  std::int32_t state;
  std::uint32_t tree;
  std::uint32_t pid;
  std::uint64_t sid;
  const char16_t* ip;
};

std::vector<TOV_AccessInfo_ST> Table(std::size_t count, const std::vector<std::pair<std::size_t, Slot>>& filled) {
  std::vector<TOV_AccessInfo_ST> t(count);
  for (auto& e : t) TOV_AccessInfoZero(e);
  for (const auto& [i, s] : filled) {
    t[i].State = s.state;
    t[i].TreeId = s.tree;
    t[i].ProcessId = s.pid;
    t[i].SessionId = s.sid;
    t[i].CL_IP.assign(s.ip);
  }
  return t;
}

std::int32_t Get(std::vector<TOV_AccessInfo_ST>& t, std::int32_t flg, std::int32_t tree = 5, std::uint32_t pid = 1,
                 std::uint64_t sid = 9, const char16_t* ip = u"10.0.0.2") {
  return TOV_AccessInfoGet(tree, pid, sid, ip, t.data(), static_cast<std::int32_t>(t.size()), flg);
}

// Far past the 64 entries the table was once limited to.
constexpr std::size_t kBig = 200;

TEST(AccessTable, SearchesFindTheLowestQualifyingIndexAnywhereInTheTable) {
  const Slot wait{TOV_WAIT, 77, 1, 9, u"10.0.0.2"};
  const Slot use{TOV_USE, 5, 1, 9, u"10.0.0.2"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, Slot>> filled;
    std::int32_t flg;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"empty table: first free", {}, 0, 0},
      {"empty table: no waiting", {}, 1, -1},
      {"empty table: no entry in use", {}, 2, -1},
      {"waiting found whatever its tree id", {{150, wait}}, 1, 150},
      {"waiting is not in use", {{150, wait}}, 2, -1},
      {"in use found by all four keys", {{120, use}}, 2, 120},
      {"in use is not waiting", {{120, use}}, 1, -1},
      {"in use of another tree", {{120, {TOV_USE, 6, 1, 9, u"10.0.0.2"}}}, 2, -1},
      {"another client address", {{3, {TOV_WAIT, 0, 1, 9, u"10.0.0.3"}}}, 1, -1},
      {"another process", {{3, {TOV_WAIT, 0, 2, 9, u"10.0.0.2"}}}, 1, -1},
      {"another session", {{3, {TOV_USE, 5, 1, 8, u"10.0.0.2"}}}, 2, -1},
      {"address compared case and length exactly", {{3, {TOV_WAIT, 0, 1, 9, u"10.0.0.20"}}}, 1, -1},
      {"lower of two qualifying", {{190, wait}, {100, wait}}, 1, 100},
      {"unknown mode 6", {{0, wait}}, 6, -1},
      {"unknown mode -1", {}, -1, -1},
  };
  for (const Case& c : cases) {
    auto t = Table(kBig, c.filled);
    EXPECT_EQ(Get(t, c.flg), c.expected) << c.what;
  }
}

TEST(AccessTable, ClaimsGoOnPastSixtyFourEntriesUntilTheTableIsReallyFull) {
  std::vector<std::pair<std::size_t, Slot>> filled;
  for (std::size_t i = 0; i < kBig - 1; ++i) filled.push_back({i, {TOV_USE, 1, 1, i, u"10.0.0.2"}});
  auto t = Table(kBig, filled);
  EXPECT_EQ(Get(t, 0), static_cast<std::int32_t>(kBig - 1));
  t[kBig - 1].State = TOV_WAIT;
  EXPECT_EQ(Get(t, 0), -1);
}

TEST(AccessTable, ClearsVisitEveryEntryAndReturnTheLastIndex) {
  const std::vector<std::pair<std::size_t, Slot>> filled = {
      {10, {TOV_WAIT, 0, 1, 9, u"10.0.0.2"}},   {150, {TOV_WAIT, 0, 3, 4, u"10.0.0.2"}},
      {151, {TOV_USE, 5, 1, 9, u"10.0.0.2"}},   {152, {TOV_WAIT, 0, 1, 9, u"10.0.0.3"}},
  };
  struct Case {
    std::int32_t flg;
    std::vector<std::size_t> left;
  };
  for (const Case& c : {Case{3, {}}, Case{4, {151, 152}}, Case{5, {151, 152}}}) {
    auto t = Table(kBig, filled);
    EXPECT_EQ(Get(t, c.flg), static_cast<std::int32_t>(kBig - 1)) << c.flg;
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i].State != TOV_CLR) left.push_back(i);
    }
    EXPECT_EQ(left, c.left) << c.flg;
  }
  auto fresh = Table(kBig, {});
  EXPECT_EQ(Get(fresh, 3), static_cast<std::int32_t>(kBig - 1));
}

TEST(AccessTable, UnknownModeLeavesTheTableAlone) {
  auto t = Table(8, {{2, {TOV_WAIT, 0, 1, 9, u"10.0.0.2"}}});
  const auto before = t;
  EXPECT_EQ(Get(t, 6), -1);
  EXPECT_EQ(std::memcmp(t.data(), before.data(), t.size() * sizeof t[0]), 0);
}

TEST(AccessTable, FreeingTakesTheTreeOrTheSessionOfOneClient) {
  const std::vector<std::pair<std::size_t, Slot>> filled = {
      {0, {TOV_USE, 5, 1, 9, u"10.0.0.2"}},    // the tree
      {1, {TOV_WAIT, 5, 2, 9, u"10.0.0.2"}},   // the tree, still waiting, other process
      {2, {TOV_USE, 6, 1, 9, u"10.0.0.2"}},    // another tree of the session
      {3, {TOV_USE, 5, 1, 8, u"10.0.0.2"}},    // same tree id, another session
      {130, {TOV_USE, 5, 1, 9, u"10.0.0.3"}},  // another client
  };
  auto states = [](const std::vector<TOV_AccessInfo_ST>& t) {
    std::vector<std::int32_t> s;
    for (std::size_t i : {0, 1, 2, 3, 130}) s.push_back(t[i].State);
    return s;
  };
  auto t = Table(kBig, filled);
  EXPECT_EQ(TOV_AccessInfoFreeTree(5, 9, u"10.0.0.2", t.data(), kBig), 2);
  EXPECT_EQ(states(t), (std::vector<std::int32_t>{TOV_CLR, TOV_CLR, TOV_USE, TOV_USE, TOV_USE}));
  const TOV_AccessInfo_ST zero{};
  EXPECT_EQ(std::memcmp(&t[1], &zero, sizeof zero), 0) << "a freed entry is all zero";

  t = Table(kBig, filled);
  EXPECT_EQ(TOV_AccessInfoFreeSession(9, u"10.0.0.2", t.data(), kBig), 3);
  EXPECT_EQ(states(t), (std::vector<std::int32_t>{TOV_CLR, TOV_CLR, TOV_CLR, TOV_USE, TOV_USE}));
}

}  // namespace
