// The session timeline (which rows a frame of a given capture time sees) and
// the view's worker: merged and rate-limited refreshes, open files on the
// worker, failures that keep what was known.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/open_file.h"
#include "server/session.h"
#include "server/session_timeline.h"
#include "server/recorded_sessions.h"
#include "server/session_view.h"
#include "server/tree_connect.h"

namespace tov {

namespace {

using tov::SessionTimeline;
using tov::StateQuery;
using tov::StateRow;

StateRow Session(const std::string& id, const std::string& ip, const std::string& user = "") {
  StateRow row;
  row.Set("SessionId", id);
  row.Set("ClientComputerName", ip);
  if (!user.empty()) row.Set("ClientUserName", user);
  return row;
}

struct Collect final : tov::RowVisitor {
  std::vector<std::string> rows;  // "id ip user seconds"
  bool Row(const StateRow& row) override {
    rows.push_back(std::string(row.Property("SessionId").value_or("")) + " " +
                   std::string(row.Property("ClientComputerName").value_or("")) + " " +
                   std::string(row.Property("ClientUserName").value_or("")) +
                   (row.Property("SecondsExists") ? " " + std::string(*row.Property("SecondsExists")) : ""));
    return true;
  }
};

std::vector<std::string> At(const SessionTimeline& timeline, std::int64_t at_us) {
  Collect c;
  timeline.Visit(at_us, c);
  return c.rows;
}

using Rows = std::vector<std::string>;

// Refreshes at 10, 20, 30 and 40 s (each taking 1 s): A listed by the first
// two, B by the second and third, nothing by the fourth.
TEST(SessionTimeline, ARowIsValidBetweenTheRefreshesThatDidNotListIt) {
  SessionTimeline t;
  constexpr std::int64_t s = 1000000;
  t.Apply({10 * s, 11 * s}, {Session("1", "10.0.0.1", "a")});
  t.Apply({20 * s, 21 * s}, {Session("1", "10.0.0.1", "a"), Session("2", "10.0.0.2", "b")});
  t.Apply({30 * s, 31 * s}, {Session("2", "10.0.0.2", "b2")});
  t.Apply({40 * s, 41 * s}, {});
  const std::pair<std::int64_t, Rows> cases[] = {
      {0, {"1 10.0.0.1 a"}},  // listed by the first refresh: as old as anything
      {10 * s - 1, {"1 10.0.0.1 a"}},
      {10 * s, {"1 10.0.0.1 a", "2 10.0.0.2 b2"}},  // B: from the start of the refresh before its first
      {25 * s, {"1 10.0.0.1 a", "2 10.0.0.2 b2"}},
      {31 * s - 1, {"1 10.0.0.1 a", "2 10.0.0.2 b2"}},  // A: until the end of the refresh that missed it
      {31 * s, {"2 10.0.0.2 b2"}},
      {41 * s - 1, {"2 10.0.0.2 b2"}},
      {41 * s, {}},
  };
  for (const auto& [at, want] : cases) EXPECT_EQ(At(t, at), want) << at;

  // Gone and back: a new row of its own, from the refresh before.
  t.Apply({50 * s, 51 * s}, {Session("1", "10.0.0.1", "again")});
  EXPECT_EQ(At(t, 35 * s), (Rows{"2 10.0.0.2 b2"}));
  EXPECT_EQ(At(t, 45 * s), (Rows{"1 10.0.0.1 again"}));

  // The same id from another address is another session.
  t.Apply({60 * s, 61 * s}, {Session("1", "10.0.0.1", "again"), Session("1", "10.0.0.9", "other")});
  EXPECT_EQ(At(t, 55 * s), (Rows{"1 10.0.0.1 again", "1 10.0.0.9 other"}));

  t.Forget(45 * s);
  EXPECT_EQ(At(t, 35 * s), Rows{});
  EXPECT_EQ(t.SessionIds(), (std::unordered_set<std::uint64_t>{1}));
}

StateRow Tree(const std::string& session_id, const std::string& tree_id, const std::string& service) {
  StateRow row;
  row.Set("tcon_id", tree_id);
  row.Set("session_id", session_id);
  row.Set("service", service);
  return row;
}

std::vector<std::string> TreesAt(const SessionTimeline& timeline, std::int64_t at_us) {
  struct Trees final : tov::RowVisitor {
    std::vector<std::string> rows;  // "session/tree service"
    bool Row(const StateRow& row) override {
      rows.push_back(std::string(*row.Property("session_id")) + "/" + std::string(*row.Property("tcon_id")) + " " +
                     std::string(*row.Property("service")));
      return true;
    }
  } trees;
  timeline.VisitTrees(at_us, trees);
  return trees.rows;
}

// Tree connects follow the sessions' rule, keyed by session id and tree id:
// one the first refresh lists was connected before anything the agent saw.
TEST(SessionTimeline, TreeConnectsAreValidBetweenTheRefreshesThatDidNotListThem) {
  SessionTimeline t;
  constexpr std::int64_t s = 1000000;
  t.Apply({10 * s, 11 * s}, {Session("1", "10.0.0.1", "a")}, {Tree("1", "5", "data")});
  t.Apply({20 * s, 21 * s}, {Session("1", "10.0.0.1", "a")},
          {Tree("1", "5", "data"), Tree("1", "6", "docs"), Tree("2", "5", "other")});
  t.Apply({30 * s, 31 * s}, {Session("1", "10.0.0.1", "a")}, {Tree("1", "6", "docs")});
  const std::pair<std::int64_t, Rows> cases[] = {
      {0, {"1/5 data"}},
      {10 * s, {"1/5 data", "1/6 docs", "2/5 other"}},
      {31 * s - 1, {"1/5 data", "1/6 docs", "2/5 other"}},
      {31 * s, {"1/6 docs"}},
  };
  for (const auto& [at, want] : cases) EXPECT_EQ(TreesAt(t, at), want) << at;
  t.Forget(40 * s);
  EXPECT_EQ(TreesAt(t, 25 * s), (Rows{"1/6 docs"}));
}

// A session the server stops listing is handed on once, with the end of
// the refresh that missed it, for what the decisions keep of it to go.
TEST(SessionTimeline, SessionsThatEndAreTakenOnceInOrder) {
  constexpr std::int64_t s = 1000000;
  SessionTimeline t;
  t.Apply({10 * s, 11 * s}, {Session("1", "10.0.0.1"), Session("2", "10.0.0.2")});
  t.NoteWireSession(3, "10.0.0.3", tov::SignInName("DOM\\wire"), 12 * s);
  EXPECT_TRUE(t.TakeEnded().empty());
  t.Apply({20 * s, 21 * s}, {Session("2", "10.0.0.2")});
  // A short session whose sign-in is noted only after a refresh that no
  // longer listed it, as happens when its messages are decided late.
  t.NoteWireSession(4, "10.0.0.4", tov::SignInName("DOM\\short"), 15 * s);
  t.Apply({30 * s, 31 * s}, {});
  std::vector<std::string> ended;
  for (const auto& e : t.TakeEnded()) ended.push_back(std::to_string(e.id) + " " + e.address + " " + std::to_string(e.at_us / s));
  EXPECT_EQ(ended, (Rows{"3 10.0.0.3 21", "1 10.0.0.1 21", "4 10.0.0.4 21", "2 10.0.0.2 31"}));
  EXPECT_TRUE(t.TakeEnded().empty());
  t.Apply({40 * s, 41 * s}, {});
  EXPECT_TRUE(t.TakeEnded().empty()) << "an ended session ends once";
}

// Sessions too short for any refresh are known from the wire: with their
// user, until their logoff or the first later refresh that does not list
// them; while the server lists them, its row counts.
TEST(SessionTimeline, WireSessionsFillWhatTheServerDidNotShow) {
  constexpr std::int64_t s = 1000000;
  SessionTimeline t;
  t.Apply({0, 1 * s}, {});
  t.NoteWireSession(7, "10.0.0.7", tov::SignInName("DOM\\short"), 2 * s);
  t.NoteWireSession(8, "10.0.0.8", tov::SignInName(""), 2 * s);  // Kerberos: no user to give
  t.NoteWireSession(9, "10.0.0.9", tov::SignInName("DOM\\listed"), 2 * s);
  t.NoteWireLogoff(7, "10.0.0.7", 5 * s);
  EXPECT_EQ(At(t, 2 * s - 1), Rows{});
  EXPECT_EQ(At(t, 3 * s + 500000), (Rows{"7 10.0.0.7 DOM\\short 1", "9 10.0.0.9 DOM\\listed 1"}));
  EXPECT_EQ(At(t, 5 * s), (Rows{"7 10.0.0.7 DOM\\short 3", "9 10.0.0.9 DOM\\listed 3"}))
      << "the LOGOFF request is still in its session";
  EXPECT_EQ(At(t, 5 * s + 1), (Rows{"9 10.0.0.9 DOM\\listed 3"}));

  t.Apply({10 * s, 11 * s}, {Session("9", "10.0.0.9", "listed")});
  EXPECT_EQ(At(t, 12 * s), (Rows{"9 10.0.0.9 listed"})) << "the server's row, once";
  t.Apply({20 * s, 21 * s}, {});
  EXPECT_EQ(At(t, 21 * s), Rows{}) << "ended with the server's row";

  // Noted after the refresh that missed it: ended all the same.
  t.NoteWireSession(5, "10.0.0.5", tov::SignInName("DOM\\late"), 12 * s);
  EXPECT_EQ(At(t, 20 * s), (Rows{"9 10.0.0.9 listed", "5 10.0.0.5 DOM\\late 8"}));
  EXPECT_EQ(At(t, 21 * s), Rows{});
  // A refresh too soon after the setup may have read the table before it.
  t.NoteWireSession(6, "10.0.0.6", tov::SignInName("DOM\\fresh"), 20 * s + 500000);
  EXPECT_EQ(At(t, 22 * s), (Rows{"6 10.0.0.6 DOM\\fresh 1"}));
  EXPECT_EQ(t.SessionIds(), (std::unordered_set<std::uint64_t>{5, 6, 7, 8, 9}));
}

// One account, one spelling: a sign-in name is written as the server listed
// that account for another session; until then without the server's own
// domain (workgroup or NetBIOS name, any case), while another domain stays;
// a name sent as "user@realm" of the server's realm is its domain's user.
TEST(SessionTimeline, AWireUserIsSpelledAsTheServerSpellsTheAccount) {
  constexpr std::int64_t s = 1000000;
  SessionTimeline t;
  t.SetAccountNames({.local_domains = {"TOVBED", "FILESRV"}, .realm = "CORP.TEST", .realm_domain = "CORP"});
  t.Apply({0, 1 * s}, {});
  const std::pair<const char*, const char*> cases[] = {
      {"TOVBED\\alice", "alice"},      {"tovbed\\alice", "alice"},     {"FileSrv\\bob", "bob"},
      {"CORP\\carol", "CORP\\carol"}, {"dave", "dave"},                 {"TOVBEDX\\erin", "TOVBEDX\\erin"},
      {"frank@corp.test", "CORP\\frank"}, {"grace@OTHER.TEST", "grace@OTHER.TEST"}, {"@corp.test", "@corp.test"},
  };
  for (const auto& [wire, written] : cases) EXPECT_EQ(t.Spelling(wire), written) << wire;

  // A session both the wire and a listing named teaches the spelling, which
  // then holds for the sessions no listing saw, and outlives the session.
  t.NoteWireSession(1, "10.0.0.1", tov::SignInName("CORP\\carol"), 2 * s);
  t.Apply({10 * s, 11 * s}, {Session("1", "10.0.0.1", "carol@corp")});
  t.NoteWireSession(2, "10.0.0.2", tov::SignInName("CORP\\carol"), 12 * s);
  EXPECT_EQ(At(t, 12 * s + 1), (Rows{"1 10.0.0.1 carol@corp", "2 10.0.0.2 carol@corp 0"}));
  // Learned the other way round too: the listing before the wire's note.
  t.Apply({20 * s, 21 * s}, {Session("3", "10.0.0.3", "dave.x")});
  t.NoteWireSession(3, "10.0.0.3", tov::SignInName("OTHER\\dave"), 19 * s);
  EXPECT_EQ(t.Spelling("OTHER\\dave"), "dave.x");
  EXPECT_EQ(t.Spelling("CORP\\carol"), "carol@corp") << "kept after the session that taught it ended";
}

// A session signed in again on the wire is its new sign-in's from that
// moment on, in capture order, whatever the server's listings say of
// other moments: an anonymous or guest sign-in is the guest account, a
// named one as the server spells it, a Kerberos one (no user on the wire)
// changes nothing. A listing that may show either user teaches no spelling.
TEST(SessionTimeline, AReauthenticationChangesTheUserFromItsMomentOn) {
  constexpr std::int64_t s = 1000000;
  const tov::SignInName first("TOVBED\\tovuser1");
  struct Case {
    const char* name;
    bool listing_before_note;  // the listing after the re-authentication came before the wire's note of it
  };
  for (const Case& c : {Case{"in order", false}, Case{"listing first", true}}) {
    SessionTimeline t;
    t.SetAccountNames({.local_domains = {"TOVBED"}, .guest_account = "smbguest"});
    t.Apply({0, 1 * s}, {});
    t.NoteWireSession(1, "10.0.0.1", first, 5 * s);
    t.Apply({10 * s, 11 * s}, {Session("1", "10.0.0.1", "user-one")});
    t.NoteWireSession(2, "10.0.0.2", tov::SignInName("TOVBED\\carol"), 12 * s);  // never listed
    const auto after = [&] { t.Apply({30 * s, 31 * s}, {Session("1", "10.0.0.1", "smbguest")}); };
    if (c.listing_before_note) after();
    t.NoteWireSession(1, "10.0.0.1", tov::SignInName::Guest(), 20 * s);
    t.NoteWireSession(2, "10.0.0.2", tov::SignInName("TOVBED\\dave"), 20 * s);
    t.NoteWireSession(2, "10.0.0.2", tov::SignInName(""), 25 * s);  // Kerberos
    if (!c.listing_before_note) after();
    const std::pair<std::int64_t, Rows> want[] = {
        // Before it, the first sign-in as the server spelled it; a spelling
        // taught by a listing that may show the later user is forgotten.
        {15 * s, {"1 10.0.0.1 " + std::string(c.listing_before_note ? "tovuser1" : "user-one"), "2 10.0.0.2 carol 3"}},
        {20 * s - 1, {"1 10.0.0.1 " + std::string(c.listing_before_note ? "tovuser1" : "user-one"), "2 10.0.0.2 carol 7"}},
        {20 * s, {"1 10.0.0.1 smbguest", "2 10.0.0.2 dave 8"}},
        {26 * s, {"1 10.0.0.1 smbguest", "2 10.0.0.2 dave 14"}},
        {32 * s, {"1 10.0.0.1 smbguest"}},  // the listing at 30 s ended the unlisted session
    };
    for (const auto& [at, rows] : want) EXPECT_EQ(At(t, at), rows) << c.name << " at " << at;
    EXPECT_NE(t.Spelling(first.user), "smbguest") << c.name << ": the guest's listing names no earlier sign-in";
  }
}

// Without a live server: what a state timeline recorded, plus the wire's
// sessions by the same rules. A recorded session keeps the recorded user;
// one the recording misses is named from the wire, spelled as the
// recording spelled that sign-in. Tree connects and open files are the
// recording's.
TEST(RecordedSessions, TheWireNamesWhatTheRecordingMisses) {
  auto recording = std::make_unique<tov::RowTableSource>();
  const auto add = [&](tov::StateQuery q, StateRow row, std::optional<double> from, std::optional<double> until) {
    recording->Add(q, {std::move(row), from, until});
  };
  add(StateQuery::Sessions, Session("1", "10.0.0.1", "alice.listed"), 0.0, 100.0);
  add(StateQuery::Sessions, Session("3", "10.0.0.3", "tovuser1"), 0.0, 100.0);
  add(StateQuery::Sessions, Session("3", "10.0.0.3", "nobody"), 30.0, std::nullopt);  // after a re-authentication
  add(StateQuery::TreeConnects, Tree("1", "5", "data"), std::nullopt, std::nullopt);
  tov::RecordedSessions sessions(std::move(recording), {.local_domains = {"TOVBED"}});
  const auto at = [&](std::int64_t sec) {
    Collect c;
    sessions.Query(StateQuery::Sessions, {sec, 0}, c);
    return c.rows;
  };
  // In capture order, as a replay tells and asks it.
  EXPECT_EQ(at(5), (Rows{"1 10.0.0.1 alice.listed", "3 10.0.0.3 tovuser1"}));
  sessions.NoteWireSession(1, "10.0.0.1", tov::SignInName("CORP\\alice"), {10, 0});
  sessions.NoteWireSession(3, "10.0.0.3", tov::SignInName("TOVBED\\tovuser1"), {10, 0});
  sessions.NoteWireSession(2, "10.0.0.2", tov::SignInName("CORP\\alice"), {20, 0});
  EXPECT_EQ(at(35), (Rows{"1 10.0.0.1 alice.listed", "3 10.0.0.3 tovuser1", "3 10.0.0.3 nobody",
                          "2 10.0.0.2 alice.listed 15"}))
      << "the first recorded row of a session is its own";
  sessions.NoteWireSession(3, "10.0.0.3", tov::SignInName::Guest(), {40, 0});
  EXPECT_EQ(at(45), (Rows{"1 10.0.0.1 alice.listed", "3 10.0.0.3 nobody", "3 10.0.0.3 nobody",
                          "2 10.0.0.2 alice.listed 25"}));
  sessions.NoteWireLogoff(2, "10.0.0.2", {50, 0});
  EXPECT_EQ(at(51), (Rows{"1 10.0.0.1 alice.listed", "3 10.0.0.3 nobody", "3 10.0.0.3 nobody"}));
  struct Count final : tov::RowVisitor {
    int rows = 0;
    bool Row(const StateRow&) override { return ++rows > 0; }
  } trees;
  sessions.Query(StateQuery::TreeConnects, {5, 0}, trees);
  EXPECT_EQ(trees.rows, 1);
}

// A live source under the view: rows set by the test, a gate that holds
// a query until the test opens it, and which thread asked.
class FakeLive final : public tov::StateSource {
 public:
  void Query(StateQuery q, tov::CaptureTime t, tov::RowVisitor& v) override { TryQuery(q, t, v); }
  bool TryQuery(StateQuery q, tov::CaptureTime, tov::RowVisitor& v) override {
    std::unique_lock lock(mutex_);
    if (q == StateQuery::TreeConnects) {
      for (const StateRow& row : trees) v.Row(row);
      return !fail;
    }
    (q == StateQuery::Sessions ? session_queries : file_queries)++;
    last_thread = std::this_thread::get_id();
    queried_.notify_all();
    gate_.wait(lock, [&] { return open_; });
    if (fail) return false;
    for (const StateRow& row : (q == StateQuery::Sessions ? sessions : files)) v.Row(row);
    return true;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  void AwaitSessionQueries(int n) {
    std::unique_lock lock(mutex_);
    queried_.wait(lock, [&] { return session_queries >= n; });
  }

  std::mutex mutex_;
  std::condition_variable gate_;
  std::condition_variable queried_;
  bool open_ = true;
  std::vector<StateRow> sessions;
  std::vector<StateRow> files;
  std::vector<StateRow> trees;
  std::atomic<bool> fail{false};
  int session_queries = 0;
  int file_queries = 0;
  std::thread::id last_thread;
};

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

TEST(SessionView, RefreshesAreMergedAndServeEveryWaiter) {
  FakeLive live;
  live.sessions = {Session("1", "10.0.0.1", "a")};
  live.Hold();
  std::atomic<std::int64_t> wall{1000000};
  tov::SessionView view(live, {60000, 1000}, [&] { return wall.load(); });
  live.AwaitSessionQueries(1);  // the first refresh, held at the gate
  std::vector<tov::SteadyTime> asked;
  for (int i = 0; i < 50; ++i) asked.push_back(view.RequestRefresh());
  live.sessions.push_back(Session("2", "10.0.0.2", "b"));
  wall = 2000000;
  live.Open();
  for (const auto t : asked) EXPECT_TRUE(view.AwaitRefreshRequestedBy(t, Soon()));
  {
    std::lock_guard lock(live.mutex_);
    EXPECT_EQ(live.session_queries, 2) << "one refresh for the fifty requests made during the first";
  }
  EXPECT_TRUE(view.Knows(2));
  EXPECT_FALSE(view.Knows(3));
  EXPECT_EQ(view.QueriesMade(), 2u);

  // The snapshot of a frame from the view, never from the live source.
  std::vector<SessionRow> table(4);
  const std::int32_t n = ListSessionRows(view, {1, 0}, table.data(), 4);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(FindSessionRow(table.data(), n, u"10.0.0.2", 2), 1);
  EXPECT_EQ(view.QueriesMade(), 2u);
}

// The view's trees come from the same listing as its sessions; a lookup
// matches session id and tree id both, and never asks the server.
TEST(SessionView, TreeConnectsOfTheLastListingAreFoundWithoutAQuery) {
  FakeLive live;
  live.sessions = {Session("1", "10.0.0.1", "a"), Session("2", "10.0.0.2", "b")};
  live.trees = {Tree("1", "5", "data"), Tree("2", "6", "docs")};
  live.Hold();
  tov::SessionView view(live, {60000, 1000}, [] { return std::int64_t{1000000}; });
  live.AwaitSessionQueries(1);
  const auto asked = view.RequestRefresh();
  live.Open();
  ASSERT_TRUE(view.AwaitRefreshRequestedBy(asked, Soon()));
  const std::uint64_t queries = view.QueriesMade();
  struct Case {
    std::uint64_t session;
    std::uint32_t tree;
    const char* share;  // nullptr: none
  };
  const Case cases[] = {{1, 5, "data"}, {2, 6, "docs"}, {1, 6, nullptr}, {2, 5, nullptr}, {3, 5, nullptr}};
  for (const Case& c : cases) {
    TreeConnectRow found{};
    const bool listed = FindTreeConnect(view, {5, 0}, c.session, c.tree, found);
    EXPECT_EQ(listed, c.share != nullptr) << c.session << "/" << c.tree;
    if (listed) {
      EXPECT_EQ(tov::U8(found.ShareName).c_str(), std::string(c.share));
    }
  }
  EXPECT_EQ(view.QueriesMade(), queries);
}

TEST(SessionView, AWaitForARefreshEndsAtItsDeadline) {
  FakeLive live;
  live.Hold();
  tov::SessionView view(live, {60000, 1000});
  live.AwaitSessionQueries(1);
  const auto asked = view.RequestRefresh();
  EXPECT_FALSE(view.AwaitRefreshRequestedBy(asked, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  live.Open();
  EXPECT_TRUE(view.AwaitRefreshRequestedBy(asked, Soon()));
}

// The open files the worker last listed: never waited for.
int OpenFilesListed(tov::SessionView& view, std::vector<OpenFileRow>& files, int want) {
  int got = 0;
  for (int i = 0; i < 200 && (got = ListOpenFileRows(view, {30, 0}, files.data(), 2)) != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return got;
}

// A refresh that fails keeps what the view knew; the open files come from
// the live source, listed on the worker.
TEST(SessionView, FailedRefreshesKeepTheTimelineAndOpenFilesPassThrough) {
  FakeLive live;
  live.sessions = {Session("1", "10.0.0.1", "a")};
  StateRow file;
  file.Set("Path", "/srv/x");
  live.files = {file};
  std::atomic<std::int64_t> wall{10000000};
  tov::SessionView view(live, {60000, 1000}, [&] { return wall.load(); });
  ASSERT_TRUE(view.AwaitRefreshRequestedBy(view.RequestRefresh(), Soon()));
  live.fail = true;
  wall = 20000000;
  ASSERT_TRUE(view.AwaitRefreshRequestedBy(view.RequestRefresh(), Soon()));
  Collect c;
  view.Query(StateQuery::Sessions, {30, 0}, c);
  EXPECT_EQ(c.rows, (Rows{"1 10.0.0.1 a"}));
  EXPECT_EQ(view.QueriesFailed(), 1u) << "of " << view.QueriesMade() << " queries";

  live.fail = false;
  std::vector<OpenFileRow> files(2);
  ASSERT_EQ(OpenFilesListed(view, files, 1), 1);
  EXPECT_EQ(files[0].Path, u"/srv/x");
  std::lock_guard lock(live.mutex_);
  EXPECT_NE(live.last_thread, std::this_thread::get_id());
}

// A share that cannot be resolved asks for the open files on every request:
// the answer is the last listing, never waited for, and asks within the
// rate limit's interval share one new listing.
TEST(SessionView, OpenFileAsksNeverWaitAndShareOneListingPerInterval) {
  FakeLive live;
  StateRow file;
  file.Set("Path", "/srv/x");
  {
    std::lock_guard lock(live.mutex_);
    live.files = {file};
  }
  tov::SessionView view(live, {60000, 20});  // 50 ms between queries
  std::vector<OpenFileRow> files(2);
  ASSERT_EQ(OpenFilesListed(view, files, 1), 1) << "listed once asked for";
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  {
    std::lock_guard lock(live.mutex_);
    live.files.push_back(file);
  }
  const int before = [&] {
    std::lock_guard lock(live.mutex_);
    return live.file_queries;
  }();
  // A burst of asks: each gets the listing at hand at once; together they
  // ask for one new listing.
  for (int i = 0; i < 5; ++i) EXPECT_GE(ListOpenFileRows(view, {30, 0}, files.data(), 2), 1);
  EXPECT_EQ(OpenFilesListed(view, files, 2), 2) << "the new listing, once the worker made it";
  std::lock_guard lock(live.mutex_);
  EXPECT_EQ(live.file_queries, before + 1);
}

TEST(SessionView, RefreshesAreRateLimitedAndPeriodic) {
  const tov::SessionViewSettings settings{5000, 4};
  const tov::SteadyTime last{std::chrono::seconds(100)};
  using std::chrono::milliseconds;
  EXPECT_LE(tov::NextRefreshDue(std::nullopt, false, settings), std::chrono::steady_clock::now());
  EXPECT_EQ(tov::NextRefreshDue(last, true, settings), last + milliseconds(250));
  EXPECT_EQ(tov::NextRefreshDue(last, false, settings), last + milliseconds(5000));
  // Nonsense settings still keep a sane schedule.
  EXPECT_EQ(tov::NextRefreshDue(last, true, {0, 0}), last + milliseconds(1000));
  EXPECT_EQ(tov::NextRefreshDue(last, false, {0, 0}), last + milliseconds(1000));
}

}  // namespace

}  // namespace tov
