#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

#include "tracking/access_table.h"

namespace tov {

namespace {

struct Slot {
  std::int32_t state;
  std::uint32_t tree;
  std::uint64_t message;  // of the TREE_CONNECT a waiting entry awaits
  std::uint64_t sid;
  const char16_t* ip;
  const char16_t* port = u"50000";
  std::int64_t seen_us = 0;
};

void Fill(AccessTable& t, std::int32_t i, const Slot& s) {
  t.Update(i, [&](AccessEntry& e) {
    e.State = s.state;
    e.TreeId = s.tree;
    e.MessageId = s.message;
    e.SessionId = s.sid;
    e.ClientIp.assign(s.ip);
    e.ClientPort.assign(s.port);
    e.LastSeenUs = s.seen_us;
  });
}

void Table(AccessTable& t, std::int32_t count, const std::vector<std::pair<std::int32_t, Slot>>& filled) {
  ASSERT_TRUE(t.Allocate(count));
  for (const auto& [i, s] : filled) Fill(t, i, s);
}

std::int32_t Get(AccessTable& t, std::int32_t flg, std::uint32_t tree = 5, std::uint64_t sid = 9,
                 const char16_t* ip = u"10.0.0.2", const char16_t* port = u"50000",
                 std::optional<std::uint64_t> message = std::nullopt) {
  return SearchAccessTable({.client_ip = ip, .client_port = port, .session_id = sid, .tree_id = tree,
                            .message_id = message},
                           t, flg);
}

std::vector<std::int32_t> NotFree(const AccessTable& t) {
  std::vector<std::int32_t> left;
  for (std::int32_t i = 0; i < t.size(); ++i) {
    if (t[i].State != kEntryFree) left.push_back(i);
  }
  return left;
}

// Far past the 64 entries the table was once limited to.
constexpr std::int32_t kBig = 200;

TEST(AccessTable, SearchesFindTheLowestQualifyingIndexAnywhereInTheTable) {
  const Slot wait{kEntryWaiting, 77, 1, 9, u"10.0.0.2"};
  const Slot use{kEntryInUse, 5, 1, 9, u"10.0.0.2"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::int32_t, Slot>> filled;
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
      {"in use of another tree", {{120, {kEntryInUse, 6, 1, 9, u"10.0.0.2"}}}, 2, -1},
      {"another client address", {{3, {kEntryWaiting, 0, 1, 9, u"10.0.0.3"}}}, 1, -1},
      {"another connection of the client: waiting", {{3, {kEntryWaiting, 0, 1, 9, u"10.0.0.2", u"50001"}}}, 1, -1},
      {"another connection of the client: in use", {{3, {kEntryInUse, 5, 1, 9, u"10.0.0.2", u"50001"}}}, 2, -1},
      {"another session", {{3, {kEntryInUse, 5, 1, 8, u"10.0.0.2"}}}, 2, -1},
      {"address compared case and length exactly", {{3, {kEntryWaiting, 0, 1, 9, u"10.0.0.20"}}}, 1, -1},
      {"lower of two qualifying", {{190, wait}, {100, wait}}, 1, 100},
      {"first free below a claimed entry", {{150, wait}}, 0, 0},
      {"free entries between claimed ones", {{0, wait}, {1, use}, {3, use}}, 0, 2},
      {"unknown mode 6", {{0, wait}}, 6, -1},
      {"unknown mode -1", {}, -1, -1},
  };
  for (const Case& c : cases) {
    AccessTable t;
    Table(t, kBig, c.filled);
    EXPECT_EQ(Get(t, c.flg), c.expected) << c.what;
  }
}

// Two shares asked for at once on one session: each answer completes the
// entry of its own request. A file request on a tree whose answer was not
// seen takes the session's first waiting entry on the connection.
TEST(AccessTable, AWaitingEntryIsFoundByItsRequestsMessageId) {
  AccessTable t;
  Table(t, kBig, {{10, {kEntryWaiting, 0, 7, 9, u"10.0.0.2"}}, {4, {kEntryWaiting, 0, 8, 9, u"10.0.0.2"}}});
  EXPECT_EQ(Get(t, 1, 0, 9, u"10.0.0.2", u"50000", 7), 10);
  EXPECT_EQ(Get(t, 1, 0, 9, u"10.0.0.2", u"50000", 8), 4);
  EXPECT_EQ(Get(t, 1, 0, 9, u"10.0.0.2", u"50000", 9), -1);
  EXPECT_EQ(Get(t, 1, 0, 9, u"10.0.0.2", u"50000"), 4);
  EXPECT_EQ(Get(t, 1, 0, 9, u"10.0.0.2", u"50001", 7), -1) << "another connection";
}

// A session bound to a second connection of the same client (multichannel)
// uses the trees it connected on the first.
TEST(AccessTable, ATreeInUseIsFoundOnAnotherChannelOfItsSessionToTheSameServer) {
  AccessTable t;
  Table(t, kBig, {{3, {kEntryInUse, 5, 1, 9, u"10.0.0.2", u"50000"}}, {4, {kEntryInUse, 6, 1, 8, u"10.0.0.2", u"50000"}}});
  t.Update(3, [](AccessEntry& e) { e.ServerIp.assign(u"10.0.0.1"); });
  const tov::EntryKeys second{.client_ip = u"10.0.0.2", .client_port = u"50001", .session_id = 9, .tree_id = 5};
  EXPECT_EQ(t.InUseOnOtherChannel(second, u"10.0.0.1"), 3);
  EXPECT_EQ(t.InUseOnOtherChannel(second, u"10.0.0.9"), -1) << "another server's session of the same ids";
  EXPECT_EQ(t.InUseOnOtherChannel({.client_ip = u"10.0.0.2", .client_port = u"50001", .session_id = 9, .tree_id = 6},
                                  u"10.0.0.1"),
            -1)
      << "a tree of another session";
  EXPECT_EQ(t.InUseOnOtherChannel({.client_ip = u"10.0.0.3", .client_port = u"50000", .session_id = 9, .tree_id = 5},
                                  u"10.0.0.1"),
            -1)
      << "another client";
}

TEST(AccessTable, ClaimsGoOnUntilTheTableIsReallyFullAndFreedEntriesComeBackLowestFirst) {
  AccessTable t;
  std::vector<std::pair<std::int32_t, Slot>> filled;
  for (std::int32_t i = 0; i < kBig - 1; ++i) filled.push_back({i, {kEntryInUse, 1, 1, std::uint64_t(i), u"10.0.0.2"}});
  Table(t, kBig, filled);
  EXPECT_EQ(Get(t, 0), kBig - 1);
  Fill(t, kBig - 1, {kEntryWaiting, 0, 1, 9, u"10.0.0.2"});
  EXPECT_EQ(Get(t, 0), -1);
  t.Zero(150);
  t.Zero(20);
  EXPECT_EQ(Get(t, 0), 20);
  Fill(t, 20, {kEntryInUse, 1, 1, 20, u"10.0.0.2"});
  EXPECT_EQ(Get(t, 0), 150);
}

// The indexes follow every change: an entry re-keyed by Update, or seen
// again on its connection, is found under its new keys only, and a search
// never returns a stale index.
TEST(AccessTable, SearchesAgreeWithAWalkOverTheTableAfterRandomChanges) {
  AccessTable t;
  constexpr std::int32_t kCount = 64;
  ASSERT_TRUE(t.Allocate(kCount));
  const char16_t* ips[] = {u"10.0.0.2", u"10.0.0.3"};
  const char16_t* ports[] = {u"50000", u"50001"};
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (int step = 0; step < 5000; ++step) {
    const auto i = static_cast<std::int32_t>(pick(kCount));
    const char16_t* ip = ips[pick(2)];
    const char16_t* port = ports[pick(2)];
    switch (pick(8)) {
      case 0:
        t.Zero(i);
        break;
      case 1:
        t.ZeroOfConnection(ip, port);
        for (std::int32_t k = 0; k < kCount; ++k) {
          ASSERT_FALSE(t[k].State != kEntryFree && t[k].ClientIp == std::u16string_view(ip) &&
                       t[k].ClientPort == std::u16string_view(port))
              << step;
        }
        break;
      case 2:
        t.Touch(ip, port, pick(100));
        break;
      default:
        Fill(t, i, {static_cast<std::int32_t>(pick(3)), pick(3), pick(2), pick(2), ip, port, pick(100)});
    }
    const std::uint32_t tree = pick(3);
    const std::uint64_t sid = pick(2), message = pick(2);
    std::int32_t free = -1, waiting = -1, waiting_for_message = -1, in_use = -1, idlest = -1;
    for (std::int32_t k = kCount - 1; k >= 0; --k) {
      const AccessEntry& e = t[k];
      const bool session = e.SessionId == sid && e.ClientIp == std::u16string_view(ip) &&
                           e.ClientPort == std::u16string_view(port);
      if (e.State == kEntryFree) free = k;
      if (e.State == kEntryWaiting && session) waiting = k;
      if (e.State == kEntryWaiting && session && e.MessageId == message) waiting_for_message = k;
      if (e.State == kEntryInUse && session && e.TreeId == tree) in_use = k;
      if (e.State != kEntryFree && (idlest < 0 || e.LastSeenUs <= t[idlest].LastSeenUs)) idlest = k;
    }
    ASSERT_EQ(Get(t, 0, 0, sid, ip, port), free) << step;
    ASSERT_EQ(Get(t, 1, 0, sid, ip, port), waiting) << step;
    ASSERT_EQ(Get(t, 1, 0, sid, ip, port, message), waiting_for_message) << step;
    ASSERT_EQ(Get(t, 2, tree, sid, ip, port), in_use) << step;
    ASSERT_EQ(t.Idlest(), idlest) << step;
  }
}

// A connection is its client's address and port together: its end takes
// every entry of it, whatever tree or session, and no entry of the same
// client's other connections; its messages make all its entries recent.
TEST(AccessTable, AConnectionsEntriesGoWithItAndItsMessagesKeepThemRecent) {
  AccessTable t;
  Table(t, kBig,
        {{0, {kEntryInUse, 5, 1, 9, u"10.0.0.2", u"50000", 10}},
         {1, {kEntryWaiting, 0, 1, 8, u"10.0.0.2", u"50000", 20}},
         {2, {kEntryInUse, 5, 1, 7, u"10.0.0.2", u"50001", 30}},
         {150, {kEntryInUse, 5, 1, 9, u"10.0.0.3", u"50000", 40}}});
  EXPECT_EQ(t.Idlest(), 0);
  t.Touch(u"10.0.0.2", u"50000", 50);
  EXPECT_EQ(t[0].LastSeenUs, 50);
  EXPECT_EQ(t[1].LastSeenUs, 50);
  EXPECT_EQ(t.Idlest(), 2);
  t.Touch(u"10.0.0.2", u"5000", 60);
  EXPECT_EQ(t.Idlest(), 2) << "a port that is a prefix of another is another connection";

  EXPECT_EQ(t.ZeroOfConnection(u"10.0.0.2", u"50000"), 2);
  EXPECT_EQ(NotFree(t), (std::vector<std::int32_t>{2, 150}));
  EXPECT_EQ(t.ZeroOfConnection(u"10.0.0.2", u"50000"), 0);
  EXPECT_EQ(Get(t, 0), 0);
  t.ZeroOfConnection(u"10.0.0.2", u"50001");
  t.ZeroOfConnection(u"10.0.0.3", u"50000");
  EXPECT_EQ(t.Idlest(), -1);
}

TEST(AccessTable, ClearsTakeTheirEntriesAndReturnTheLastIndex) {
  const std::vector<std::pair<std::int32_t, Slot>> filled = {
      {10, {kEntryWaiting, 0, 1, 9, u"10.0.0.2"}},   {150, {kEntryWaiting, 0, 3, 4, u"10.0.0.2"}},
      {151, {kEntryInUse, 5, 1, 9, u"10.0.0.2"}},   {152, {kEntryWaiting, 0, 1, 9, u"10.0.0.3"}},
  };
  struct Case {
    std::int32_t flg;
    std::vector<std::int32_t> left;
  };
  for (const Case& c : {Case{3, {}}, Case{4, {151, 152}}, Case{5, {151, 152}}}) {
    AccessTable t;
    Table(t, kBig, filled);
    EXPECT_EQ(Get(t, c.flg), kBig - 1) << c.flg;
    EXPECT_EQ(NotFree(t), c.left) << c.flg;
    EXPECT_EQ(Get(t, 0), 0) << c.flg;
  }
  AccessTable fresh;
  Table(fresh, kBig, {});
  EXPECT_EQ(Get(fresh, 3), kBig - 1);
}

TEST(AccessTable, UnknownModeLeavesTheTableAlone) {
  AccessTable t;
  Table(t, 8, {{2, {kEntryWaiting, 0, 1, 9, u"10.0.0.2"}}});
  EXPECT_EQ(Get(t, 6), -1);
  EXPECT_EQ(NotFree(t), std::vector<std::int32_t>{2});
}

TEST(AccessTable, FreeingTakesTheTreeOrTheSessionOfOneClient) {
  const std::vector<std::pair<std::int32_t, Slot>> filled = {
      {0, {kEntryInUse, 5, 1, 9, u"10.0.0.2"}},    // the tree
      {1, {kEntryWaiting, 5, 2, 9, u"10.0.0.2"}},   // the tree, still waiting, another request
      {2, {kEntryInUse, 6, 1, 9, u"10.0.0.2"}},    // another tree of the session
      {3, {kEntryInUse, 5, 1, 8, u"10.0.0.2"}},    // same tree id, another session
      {130, {kEntryInUse, 5, 1, 9, u"10.0.0.3"}},  // another client
  };
  AccessTable t;
  Table(t, kBig, filled);
  EXPECT_EQ(FreeTreeEntries(5, 9, u"10.0.0.2", t), 2);
  EXPECT_EQ(NotFree(t), (std::vector<std::int32_t>{2, 3, 130}));
  const AccessEntry zero{};
  EXPECT_EQ(std::memcmp(&t[1], &zero, sizeof zero), 0) << "a freed entry is all zero";

  Table(t, kBig, filled);
  EXPECT_EQ(FreeSessionEntries(9, u"10.0.0.2", t), 3);
  EXPECT_EQ(NotFree(t), (std::vector<std::int32_t>{3, 130}));
}

// A million entries cost address space only: the memory in use grows with
// the entries claimed, not with the table's size.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(AccessTable, AMillionEntriesTakeMemoryOnlyAsTheyAreClaimed) {
  const std::size_t before = ResidentBytes();
  AccessTable t;
  ASSERT_TRUE(t.Allocate(1000000));
  EXPECT_EQ(Get(t, 0), 0);
  for (std::int32_t i = 0; i < 3; ++i) Fill(t, i, {kEntryInUse, std::uint32_t(i), 1, 9, u"10.0.0.2"});
  EXPECT_EQ(Get(t, 2, 2), 2);
  EXPECT_EQ(Get(t, 0), 3);
  EXPECT_EQ(Get(t, 3), 999999) << "a clear visits nothing but the entries in use";
  EXPECT_EQ(Get(t, 2, 2), -1);
  EXPECT_LT(ResidentBytes() - before, std::size_t{16} << 20) << "2.8 GB of entries, a few in use";
}

}  // namespace

}  // namespace tov
