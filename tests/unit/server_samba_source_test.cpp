// The live source against recorded smbstatus outputs, served by the fake
// smbstatus of tests/fakes, and against the ways the query can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/child_process.h"
#include "server/open_file.h"
#include "server/samba_source.h"
#include "server/session.h"
#include "support/temp_dir.h"
#include "unit/server_fake_tools.h"

namespace tov {

namespace {

using tov::StateQuery;
using tov::StateRow;
using tov::test::ReadFile;
using tov::test::FakeEnv;
using tov::test::FakeTools;
using tov::test::TempDir;
using tov::test::WriteFile;

// The recorded smbstatus outputs the fake serves.
const std::string kFixtures = TOV_SOURCE_DIR "/tests/fixtures";
// Number of rows the list calls may fill in the tests' tables.
constexpr std::int32_t kDefaultCapacity = 2048;

// Copies each row it is given and never returns false.
struct Collect final : tov::RowVisitor {
  std::vector<StateRow> rows;
  bool Row(const StateRow& row) override {
    rows.push_back(row);
    return true;
  }
};

// "<absent>" tells a missing property apart from an empty one, such as the empty ShareRelativePath
// of a share-root open.
std::string Prop(const StateRow& row, const char* name) {
  const auto v = row.Property(name);
  return v ? std::string(*v) : "<absent>";
}

// Turns a wide text field into UTF-8 for comparison.
std::string Str(const auto& text) { return tov::U8(text).c_str(); }

class SambaSourceTest : public ::testing::Test {
 protected:
  // Sends the error log to this test's folder, where WarnLines reads it; TearDown restores the
  // saved buffer.
  void SetUp() override {
    std::memcpy(saved_err_log_, logs::ErrorLogPath, sizeof saved_err_log_);
    std::snprintf(logs::ErrorLogPath, sizeof logs::ErrorLogPath, "%s", (dir_ / "err.log").c_str());
  }
  void TearDown() override { std::memcpy(logs::ErrorLogPath, saved_err_log_, sizeof saved_err_log_); }

  // Runs one query with an empty filter and returns the rows in the order they were delivered.
  std::vector<StateRow> Rows(tov::StateSource& source, StateQuery query) {
    Collect c;
    source.Query(query, {}, c);
    return c.rows;
  }
  std::vector<StateRow> Rows(StateQuery query) { return Rows(source_, query); }

  std::string ErrLog() { return ReadFile(dir_ / "err.log"); }
  // Counts each "[Warn]: " anywhere in the error log. Resuming at at + 1 moves past each match, so
  // no match is counted twice.
  int WarnLines() {
    const std::string log = ErrLog();
    int n = 0;
    for (std::size_t at = log.find("[Warn]: "); at != std::string::npos; at = log.find("[Warn]: ", at + 1)) ++n;
    return n;
  }

  // Members are built in this order: source_ needs fakes_.Path, and fakes_ needs dir_. The empty
  // configuration means smbstatus gets no "-s", and 5000 is the timeout in the same unit as the
  // 400 that shows up as "400 ms" in the failure rows.
  TempDir dir_;
  FakeTools fakes_{dir_};
  char saved_err_log_[kPathBufSize];
  tov::SambaStatusSource source_{tov::SambaTools{fakes_.Path("smbstatus"), "", 5000}};
};

TEST_F(SambaSourceTest, SessionsOfARecordedServerInItsOrder) {
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", kFixtures + "/smbstatus_several.json");
  std::vector<SessionRow> table(kDefaultCapacity);
  // The return value is the number of rows filled: the fixture's four sessions, in its order.
  ASSERT_EQ(ListSessionRows(source_, {}, table.data(), kDefaultCapacity), 4);

  struct Want {
    std::uint64_t id;
    const char* user;
    const char* dialect;
    std::uint64_t opens;
  };
  // One SMB 2.0.2 and one smbclient session with nothing open, an SMB 2.1
  // session with a file and a folder, an SMB 3.0 one with the share root,
  // a nested file and a file at the top.
  const Want want[] = {{530728604, "tovuser2", "2.0.2", 0},
                       {2818001255, "tovuser2", "2.1", 2},
                       {1258111489, "tovuser1", "3.1.1", 0},
                       {3058087379, "tovuser1", "3.0", 3}};
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(table[r].SessionId, want[r].id);
    EXPECT_EQ(Str(table[r].ClientComputerName), "10.231.19.2");
    EXPECT_EQ(Str(table[r].ClientUserName), want[r].user);
    EXPECT_EQ(Str(table[r].Dialect), want[r].dialect);
    EXPECT_EQ(table[r].NumOpens, want[r].opens);
    // Every session row of a Samba source has SmbInstance 0.
    EXPECT_EQ(table[r].SmbInstance, 0);
  }
  // What Samba does not know stays absent.
  for (const StateRow& row : Rows(StateQuery::Sessions)) {
    for (const char* name : {"ScopeName", "ClusterNodeName", "SecondsIdle", "TransportName"}) {
      EXPECT_EQ(Prop(row, name), "<absent>") << name;
    }
  }
}

TEST_F(SambaSourceTest, OneOpenFileRowPerOpenWithItsSession) {
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", kFixtures + "/smbstatus_several.json");
  std::vector<OpenFileRow> table(kDefaultCapacity);
  // One row for each open, so a session with three opens gives three rows.
  ASSERT_EQ(ListOpenFileRows(source_, {}, table.data(), kDefaultCapacity), 5);

  const std::string share = "/tmp/tovbed.5aAHzG/share";
  struct Want {
    const char* relative;
    std::uint64_t inode;
    std::uint64_t session;
    const char* user;
    std::int32_t permissions;
  };
  // The share-root row has an empty relative path, so its Path is the share folder with a trailing
  // "/". FileId is the inode from the recording, and the permissions are expected exactly as
  // listed.
  const Want want[] = {{"Docs/report 2024.txt", 10953425, 2818001255, "tovuser2", 0x1},
                       {"", 10953358, 3058087379, "tovuser1", 0x81},  // the share root
                       {"sub/deep/f.txt", 10953423, 3058087379, "tovuser1", 0x1},
                       {"sub", 10953420, 2818001255, "tovuser2", 0x81},
                       {"top.txt", 10953424, 3058087379, "tovuser1", 0x3}};
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    OpenFileRow& f = table[r];
    EXPECT_EQ(Str(f.Path), share + "/" + want[r].relative);
    EXPECT_EQ(Str(f.ShareRelativePath), want[r].relative);
    EXPECT_EQ(f.FileId, want[r].inode);
    EXPECT_EQ(f.SessionId, want[r].session);
    EXPECT_EQ(Str(f.ClientComputerName), "10.231.19.2");
    EXPECT_EQ(Str(f.ClientUserName), want[r].user);
    EXPECT_EQ(f.Permissions, want[r].permissions);
    // Path ends with ShareRelativePath, so what precedes it is the share's folder.
    EXPECT_TRUE(f.Path.view().ends_with(f.ShareRelativePath.view()));
  }
}

// Recordings of the team's test bed (see tests/fixtures/README.md).
struct Recording {
  // Lets gtest name each parameter by its fixture file.
  friend void PrintTo(const Recording& r, std::ostream* os) { *os << r.file; }
  const char* file;
  std::vector<std::string> sessions;  // "SessionId user"
  std::vector<std::string> opens;     // "Path|ShareRelativePath|SessionId"
};

class SambaRecordingTest : public SambaSourceTest, public ::testing::WithParamInterface<Recording> {};

// Each recording is mapped to "SessionId user" and "Path|relative|SessionId" strings and compared
// in order. No Warn line means every recording parsed without complaint.
TEST_P(SambaRecordingTest, MapsEveryRow) {
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", kFixtures + "/" + GetParam().file);
  std::vector<std::string> sessions;
  for (const StateRow& r : Rows(StateQuery::Sessions)) {
    sessions.push_back(Prop(r, "SessionId") + " " + Prop(r, "ClientUserName"));
    EXPECT_EQ(Prop(r, "ClientComputerName"), "10.231.7.2");
  }
  std::vector<std::string> opens;
  for (const StateRow& r : Rows(StateQuery::OpenFiles)) {
    opens.push_back(Prop(r, "Path") + "|" + Prop(r, "ShareRelativePath") + "|" + Prop(r, "SessionId"));
  }
  EXPECT_EQ(sessions, GetParam().sessions);
  EXPECT_EQ(opens, GetParam().opens);
  EXPECT_EQ(WarnLines(), 0);
}

// The share-root recording yields a Path that ends in "/" and an empty relative path.
INSTANTIATE_TEST_SUITE_P(
    Recorded, SambaRecordingTest,
    ::testing::Values(Recording{"smbstatus_no_sessions.json", {}, {}},
                      Recording{"smbstatus_two_users.json",
                                {"3238032603 tovuser2", "483698333 tovuser1"},
                                {"/tmp/tovbed-share/beta.txt|beta.txt|3238032603",
                                 "/tmp/tovbed-share/old.txt|old.txt|483698333"}},
                      Recording{"smbstatus_nested_open.json",
                                {"3597845148 tovuser2"},
                                {"/tmp/tovbed-share/sub/deeper/nested.txt|sub/deeper/nested.txt|3597845148",
                                 "/tmp/tovbed-share/sub|sub|3597845148"}},
                      Recording{"smbstatus_share_root_open.json",
                                {"1254901555 tovuser1"},
                                {"/tmp/tovbed-share/||1254901555"}}));

// The fake writes each argument on a line of its own. "-s" and the configuration path come only
// when a path is set, and the path stays one argument, space included.
TEST_F(SambaSourceTest, PassesTheConfigurationOnlyWhenSet) {
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", kFixtures + "/smbstatus_no_sessions.json");
  FakeEnv args(fakes_, "FAKE_SMBSTATUS_ARGS", dir_ / "args");
  Rows(StateQuery::Sessions);
  EXPECT_EQ(ReadFile(dir_ / "args"), "--json\n");
  tov::SambaStatusSource with_conf(tov::SambaTools{fakes_.Path("smbstatus"), "/etc/my smb.conf", 5000});
  Rows(with_conf, StateQuery::OpenFiles);
  EXPECT_EQ(ReadFile(dir_ / "args"), "--json\n-s\n/etc/my smb.conf\n");
}

// A session's age comes from its smbd process; this test process stands in.
TEST_F(SambaSourceTest, SecondsExistsFromTheServingProcess) {
  // Session 1 is served by this test's own pid. Session 2 names a pid expected not to exist and
  // has no hostname, so its age and address stay absent.
  const std::string json = R"({"sessions": {
      "1": {"session_id": "1", "server_id": {"pid": ")" + std::to_string(::getpid()) + R"("},
            "username": "u", "hostname": "ipv6:fd00::2:50000", "remote_machine": "fd00::2",
            "session_dialect": "SMB3_02"},
      "2": {"session_id": "2", "server_id": {"pid": "999999999"}, "username": "v",
            "session_dialect": "NT1"}},
    "open_files": {}})";
  WriteFile(dir_ / "out.json", json);
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "out.json");
  const auto rows = Rows(StateQuery::Sessions);
  ASSERT_EQ(rows.size(), 2u);
  // The first number in /proc/uptime is the seconds since boot, an upper bound for any process's
  // age; the extra second covers rounding.
  std::ifstream uptime("/proc/uptime");
  double up = 0;
  uptime >> up;
  const std::string age = Prop(rows[0], "SecondsExists");
  ASSERT_NE(age, "<absent>");
  EXPECT_GE(std::stoll(age), 0);
  EXPECT_LE(std::stoll(age), static_cast<long long>(up) + 1);
  EXPECT_EQ(Prop(rows[1], "SecondsExists"), "<absent>");  // no such process
  // Dialects without a Windows name as given.
  EXPECT_EQ(Prop(rows[0], "ClientComputerName"), "fd00::2");
  // SMB3_02 becomes "3.0.2", while NT1 has no such form and passes through unchanged.
  EXPECT_EQ(Prop(rows[0], "Dialect"), "3.0.2");
  EXPECT_EQ(Prop(rows[1], "ClientComputerName"), "<absent>");
  EXPECT_EQ(Prop(rows[1], "Dialect"), "NT1");
}

// The client address of a session, as smbstatus writes its socket address,
// becomes the text the capture writes for the same client: canonical IPv6,
// and an IPv4-mapped address as the IPv4 one.
TEST_F(SambaSourceTest, ClientAddressesInTheCapturesForm) {
  struct Case {
    const char* hostname;
    const char* remote_machine;
    const char* address;
  };
  // The port after the last ':' of hostname is dropped. IPv6 is given in canonical lower-case
  // form, so the FD00:0231:0007:0:0:0:0:2 row becomes fd00:231:7::2 even though its remote_machine
  // is "x". An IPv4-mapped address becomes plain IPv4, and for a unix socket remote_machine is
  // used.
  const Case cases[] = {
      {"ipv4:10.0.0.2:50000", "10.0.0.2", "10.0.0.2"},
      {"ipv6:fd00:231:7::2:50000", "fd00:231:7::2", "fd00:231:7::2"},
      {"ipv6:FD00:0231:0007:0:0:0:0:2:445", "x", "fd00:231:7::2"},
      {"ipv6:::ffff:10.0.0.9:50001", "::ffff:10.0.0.9", "10.0.0.9"},
      {"ipv6:::1:50002", "::1", "::1"},
      {"ipv6:fe80::2%eth0:50003", "fe80::2", "fe80::2%eth0"},  // no number: left as written
      {"unix:/tmp/sock", "TOVCLI", "TOVCLI"},
  };
  for (const Case& c : cases) {
    WriteFile(dir_ / "out.json", std::string(R"({"sessions": {"1": {"session_id": "1", "username": "u", "hostname": ")") +
                                     c.hostname + R"(", "remote_machine": ")" + c.remote_machine +
                                     R"("}}, "open_files": {}})");
    // Made inside the loop, so each case's setting is undone before the next.
    FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "out.json");
    const auto rows = Rows(StateQuery::Sessions);
    ASSERT_EQ(rows.size(), 1u) << c.hostname;
    EXPECT_EQ(Prop(rows[0], "ClientComputerName"), c.address) << c.hostname;
  }
}

// A session caught in its sign-in has no user yet: its row would give its
// records the user "(auth in progress)".
TEST_F(SambaSourceTest, SessionsStillSigningInAreNotListed) {
  // Two sessions: id 7 is still signing in and must be dropped, and id 8 must be kept.
  WriteFile(dir_ / "out.json", R"json({"sessions": {
      "1": {"session_id": "7", "username": "(auth in progress)", "hostname": "ipv4:10.0.0.2:50000"},
      "2": {"session_id": "8", "username": "u", "hostname": "ipv4:10.0.0.3:50001"}},
    "open_files": {}})json");
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "out.json");
  const auto rows = Rows(StateQuery::Sessions);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Prop(rows[0], "SessionId"), "8");
  EXPECT_EQ(Prop(rows[0], "ClientUserName"), "u");
}

// An smbclient session holding its tree, recorded on the bed: the tree
// connect comes with the session from the same single run, under
// smbstatus's keys, its ids those the wire carries (tree 0x1355b9a1 of
// session 0xce5178e9 in the capture of that run).
TEST_F(SambaSourceTest, TreeConnectsComeWithTheSessionsFromOneRun) {
  // The runs file gets one "run" line for each smbstatus call, so "run\n" proves that sessions and
  // trees came from a single call.
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", kFixtures + "/smbstatus_held_tree.json");
  FakeEnv runs(fakes_, "FAKE_SMBSTATUS_RUNS", dir_ / "runs");
  Collect sessions;
  Collect trees;
  ASSERT_TRUE(source_.TryQuerySessionsAndTrees({}, sessions, trees));
  EXPECT_EQ(ReadFile(dir_ / "runs"), "run\n");
  ASSERT_EQ(sessions.rows.size(), 1u);
  EXPECT_EQ(Prop(sessions.rows[0], "SessionId"), "3461445865");
  ASSERT_EQ(trees.rows.size(), 1u);
  // 324385185 and 3461445865 are the decimal forms of the tree and session ids given above;
  // connected_at is passed through as written.
  const std::pair<const char*, const char*> want[] = {{"tcon_id", "324385185"},
                                                      {"session_id", "3461445865"},
                                                      {"service", "data"},
                                                      {"machine", "10.231.7.2"},
                                                      {"connected_at", "2026-12-14T04:40:16.472520+00:00"}};
  for (const auto& [key, value] : want) EXPECT_EQ(Prop(trees.rows[0], key), value) << key;
  EXPECT_EQ(Rows(StateQuery::TreeConnects).size(), 1u);

  // A server that writes no "tcons" lists sessions and no trees; one whose
  // "tcons" is no collection is a layout the source does not know.
  WriteFile(dir_ / "old.json", R"json({"sessions": {"1": {"session_id": "8", "username": "u"}}, "open_files": {}})json");
  FakeEnv old(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "old.json");
  Collect old_sessions;
  Collect no_trees;
  EXPECT_TRUE(source_.TryQuerySessionsAndTrees({}, old_sessions, no_trees));
  EXPECT_EQ(old_sessions.rows.size(), 1u);
  EXPECT_TRUE(no_trees.rows.empty());
  WriteFile(dir_ / "bad.json", R"json({"sessions": {}, "tcons": "none", "open_files": {}})json");
  FakeEnv bad(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "bad.json");
  Collect none;
  EXPECT_FALSE(source_.TryQuerySessionsAndTrees({}, none, none));
  EXPECT_EQ(WarnLines(), 1);
}

// More than 64 sessions and opens: every one of them is in the snapshot.
TEST_F(SambaSourceTest, SixtyFiveSessionsAndOpensAreAllFound) {
  // 65 sessions and 65 files. Each file's open carries the same server_id pid as session i, and
  // that pid is the only thing in this output tying an open to its session and address.
  std::string sessions;
  std::string files;
  for (int i = 1; i <= 65; ++i) {
    const std::string n = std::to_string(i);
    sessions += (i > 1 ? "," : "") + ("\"" + n + "\": {\"session_id\": \"" + n + "\", \"server_id\": {\"pid\": \"" +
                                      std::to_string(100000 + i) + "\"}, \"hostname\": \"ipv4:10.0.0." + n +
                                      ":445\", \"username\": \"user" + n + "\"}");
    files += (i > 1 ? "," : "") + ("\"/srv/f" + n + "\": {\"service_path\": \"/srv\", \"filename\": \"f" + n +
                                   "\", \"fileid\": {\"inode\": " + n + "}, \"opens\": {\"x\": {\"server_id\": "
                                   "{\"pid\": \"" + std::to_string(100000 + i) + "\"}, \"access_mask\": {\"hex\": "
                                   "\"0x00120089\"}}}}");
  }
  WriteFile(dir_ / "out.json", "{\"sessions\": {" + sessions + "}, \"open_files\": {" + files + "}}");
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "out.json");

  std::vector<SessionRow> table(kDefaultCapacity);
  const std::int32_t n = ListSessionRows(source_, {}, table.data(), kDefaultCapacity);
  EXPECT_EQ(n, 65);
  const std::int32_t last = FindSessionRow(table.data(), n, u"10.0.0.65", 65);
  ASSERT_EQ(last, 64);
  EXPECT_EQ(Str(table[last].ClientUserName), "user65");
  EXPECT_EQ(table[last].NumOpens, 1u);

  std::vector<OpenFileRow> files_table(kDefaultCapacity);
  ASSERT_EQ(ListOpenFileRows(source_, {}, files_table.data(), kDefaultCapacity), 65);
  EXPECT_EQ(Str(files_table[64].Path), "/srv/f65");
  EXPECT_EQ(Str(files_table[64].ClientComputerName), "10.0.0.65");
  EXPECT_EQ(files_table[64].Permissions, 0x00120089);

  // A smaller table is filled to its end and no further.
  std::vector<SessionRow> small(11);
  small[10].SessionId = 4242;
  EXPECT_EQ(ListSessionRows(source_, {}, small.data(), 10), 10);
  EXPECT_EQ(small[9].SessionId, 10u);
  EXPECT_EQ(small[10].SessionId, 4242u);
}

// One way smbstatus can fail, with the text its Warn line must contain.
struct Failure {
  friend void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }
  const char* name;
  const char* program;  // a fake tool, or an absolute path
  const char* mode;
  const char* output;   // what the fake prints
  const char* reason;   // in the Warn line
};

class SambaFailureTest : public SambaSourceTest, public ::testing::WithParamInterface<Failure> {};

// A failing query gives no rows and one Warn line for the whole run of
// failures; the next run of failures after an answer gets its own line.
TEST_P(SambaFailureTest, NoRowsAndOneWarnLinePerRunOfFailures) {
  const Failure& f = GetParam();
  const std::string program = f.program[0] == '/' ? f.program : fakes_.Path(f.program);
  tov::SambaStatusSource source(tov::SambaTools{program, "", 400});
  WriteFile(dir_ / "bad.out", f.output);
  FakeEnv mode(fakes_, "FAKE_SMBSTATUS_MODE", f.mode);
  FakeEnv pids(fakes_, "FAKE_SMBSTATUS_PIDS", dir_ / "pids");
  {
    // Six failing queries in a row, three of sessions and three of open files, must give exactly
    // one Warn line.
    FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "bad.out");
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Rows(source, StateQuery::Sessions).empty());
      EXPECT_TRUE(Rows(source, StateQuery::OpenFiles).empty());
    }
  }
  EXPECT_EQ(WarnLines(), 1);
  EXPECT_NE(ErrLog().find("[SambaStatusSource]"), std::string::npos) << ErrLog();
  EXPECT_NE(ErrLog().find(f.reason), std::string::npos) << ErrLog();

  // The sleeper counts as gone once its stat file can no longer be read, or once the state after
  // the command's closing parenthesis is Z. The loop polls for up to 100 × 50 ms, about five
  // seconds.
  if (std::string(f.mode) == "hang") {
    // The tool's own children went with it.
    const std::string sleeper = ReadFile(dir_ / "pids");
    ASSERT_FALSE(sleeper.empty());
    // The kill is delivered asynchronously: give a loaded machine a moment.
    const std::string stat_path = "/proc/" + std::to_string(std::stoi(sleeper)) + "/stat";
    std::string stat = ReadFile(stat_path);
    for (int i = 0; i < 100 && !stat.empty() && stat.find(") Z ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stat = ReadFile(stat_path);
    }
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  }
  // The missing program cannot be made to answer, so the check of a second run of failures needs
  // the fake.
  if (program != fakes_.Path("smbstatus")) return;
  {
    // A good answer ends the run of failures. The two failures after it start a new run, which
    // gets the second Warn line.
    FakeEnv ok(fakes_, "FAKE_SMBSTATUS_MODE", "print");
    FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", kFixtures + "/smbstatus_two_users.json");
    EXPECT_EQ(Rows(source, StateQuery::Sessions).size(), 2u);
  }
  FakeEnv out(fakes_, "FAKE_SMBSTATUS_OUTPUT", dir_ / "bad.out");
  Rows(source, StateQuery::Sessions);
  Rows(source, StateQuery::Sessions);
  EXPECT_EQ(WarnLines(), 2);
}

// The lambda gives each instance its Failure name as its test name.
INSTANTIATE_TEST_SUITE_P(
    Failures, SambaFailureTest,
    ::testing::Values(Failure{"MissingProgram", "/nonexistent/smbstatus", "print", "", "could not be started"},
                      Failure{"NonZeroExit", "smbstatus", "fail", R"({"sessions": {}, "open_files": {}})",
                              "exited with status 3"},
                      Failure{"TimeOut", "smbstatus", "hang", "", "timed out after 400 ms"},
                      Failure{"MalformedOutput", "smbstatus", "print", R"({"sessions": {"1": {"session_id": )",
                              "wrote no valid JSON"},
                      Failure{"EmptyOutput", "smbstatus", "print", "", "wrote no valid JSON"},
                      Failure{"UnknownLayout", "smbstatus", "print", R"({"sessions": "none"})",
                              "wrote JSON of an unknown layout"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The tools get nothing of the agent's: no descriptor but standard input,
// output and error, and of the environment only what they need.
TEST_F(SambaSourceTest, ChildrenGetOnlyTheStandardDescriptorsAndFewVariables) {
  // In inventory mode the fake prints "fd -> target" for each open descriptor, then "----", then
  // its environment as NAME=value lines.
  FakeEnv mode(fakes_, "FAKE_SMBSTATUS_MODE", "inventory");
  WriteFile(dir_ / "held", "");
  // held has no close-on-exec flag, so it would reach the child unless RunChild itself keeps it
  // out.
  const int held = ::open((dir_ / "held").c_str(), O_RDONLY);  // no close-on-exec
  ASSERT_GE(held, 0);
  // TOV_TEST_SECRET must not reach the child, while the four variables below must.
  tov::test::ScopedEnv secret("TOV_TEST_SECRET", "x");
  tov::test::ScopedEnv lang("LANG", "C.UTF-8");
  tov::test::ScopedEnv lc("LC_TIME", "C");
  tov::test::ScopedEnv tz("TZ", "UTC");
  tov::test::ScopedEnv path("PATH", "/usr/bin:/bin");
  const tov::platform::ChildRun run = tov::platform::RunChild({fakes_.Path("smbstatus")}, 5000, 1 << 20);
  ::close(held);
  ASSERT_EQ(run.outcome, tov::platform::ChildRun::Outcome::Exited) << run.errors;

  std::istringstream lines(run.output);
  std::string line;
  std::map<int, std::string> fds;
  // Descriptor lines come up to the "----" separator; fds maps each number to its target.
  while (std::getline(lines, line) && line != "----") {
    const std::size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    fds[std::stoi(line.substr(0, arrow))] = line.substr(arrow + 4);
  }
  std::set<std::string> names;
  while (std::getline(lines, line)) {
    // The shell sets PWD itself, so it is left out of what the child received.
    if (!line.starts_with("PWD=")) names.insert(line.substr(0, line.find('=')));  // the shell's own
  }
  // Standard input is /dev/null, while output and error are pipes the parent reads.
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_TRUE(fds[2].starts_with("pipe:")) << fds[2];
  // Any descriptor above 2 may only be the fake's script, which the shell holds open.
  for (const auto& [fd, target] : fds) {
    // The shell holds its script open; nothing else may be there.
    if (fd > 2) {
      EXPECT_EQ(target, TOV_SOURCE_DIR "/tests/fakes/smbstatus") << fd;
    }
  }
  // The child's environment is exactly these four names and nothing else.
  EXPECT_EQ(names, (std::set<std::string>{"LANG", "LC_TIME", "PATH", "TZ"}));
}

}  // namespace

}  // namespace tov
