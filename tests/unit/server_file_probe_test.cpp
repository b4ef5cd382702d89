// The file probes on real files whose times the tests set, directly and
// through network paths of a (fake) local Samba share.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "common/wtext.h"
#include "platform/file_stat.h"
#include "platform/samba_shares.h"
#include "server/file_probe.h"
#include "support/temp_dir.h"
#include "tracking/classify.h"
#include "unit/server_fake_tools.h"

namespace tov {

namespace {

using tov::test::ReadFile;
using tov::test::FakeEnv;
using tov::test::TempDir;
using tov::test::WriteFile;

// Converts a UTF-8 path into the UTF-16 text the probes take, going through a WText of 1024 units.
std::u16string Wide(const std::string& s) {
  tov::WText<1024> w;
  w.assign_utf8(s);
  return std::u16string(w.view());
}

// Only the modification time gets a nanosecond part; the access time is always whole seconds.
// Flags 0 makes utimensat follow a symlink. The ASSERT inside this void helper returns from the
// helper only, so a failed call is reported but the calling test goes on.
void SetTimes(const std::string& path, std::int64_t atime, std::int64_t mtime, long mtime_nsec = 0) {
  const timespec times[2] = {{atime, 0}, {mtime, mtime_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Gives the birth time as the platform's own stat reports it. EXPECT rather than ASSERT lets the
// helper still return a value, so a failed stat is reported and the caller carries on with
// whatever t.creation holds.
std::int64_t Creation(const std::string& path) {
  tov::platform::FileTimes t;
  EXPECT_TRUE(tov::platform::StatPath(path.c_str(), t));
  return t.creation;
}

// Debug and error logs go to the test's folder; the trace level is restored.
class ProbeTest : public ::testing::Test {
 protected:
  // SetUp points the shared debug-log buffer at this test's folder and sets the trace level to 0,
  // so nothing is logged unless a test raises it. The whole buffer is saved first so that TearDown
  // can put back every byte.
  void SetUp() override {
    std::memcpy(saved_log_, logs::DebugLogPath, sizeof saved_log_);
    // snprintf cuts the path off at the buffer's size instead of overrunning it.
    std::snprintf(logs::DebugLogPath, sizeof logs::DebugLogPath, "%s", (dir_ / "dbg.log").c_str());
    saved_level_ = tov::logs::TraceLevel();
    tov::logs::SetTraceLevel(0);
  }
  // Restores what SetUp changed, so later tests log where they did before.
  void TearDown() override {
    std::memcpy(logs::DebugLogPath, saved_log_, sizeof saved_log_);
    tov::logs::SetTraceLevel(saved_level_);
  }
  // The debug log's lines without their time stamps.
  std::vector<std::string> DebugLines() {
    // Splits the log on '\n'. A line that opens with a bracketed "YYYY/MM/DD hh:mm:ss" stamp and
    // ends in '\r' yields everything between the bracket and the '\r'. Any other line keeps its
    // whole text behind "UNSTAMPED:", so it shows up in a failed comparison instead of vanishing.
    std::vector<std::string> lines;
    const std::string log = ReadFile(dir_ / "dbg.log");
    const std::regex stamped(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\](.*)\r)");
    // If the last '\n' is at the very end of the log, the loop stops and adds no empty line. If
    // the log has no final '\n', npos makes substr take the rest of the text.
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      std::smatch m;
      const std::string line = log.substr(at, end - at);
      lines.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "UNSTAMPED:" + line);
      at = end == std::string::npos ? log.size() : end + 1;
    }
    return lines;
  }
  // Creates a one-byte file and returns its full path; the filesystem path converts to std::string
  // on POSIX.
  std::string File(const std::string& name) {
    WriteFile(dir_ / name, "x");
    return dir_ / name;
  }

  TempDir dir_;
  char saved_log_[kPathBufSize];
  int saved_level_ = 0;
};

// Kind 1 is a file, 2 is a folder and 0 is nothing found; the return value is 1 or 0 to match.
TEST_F(ProbeTest, ExistenceOfFilesAndFoldersWithoutPatterns) {
  std::filesystem::create_directory(dir_ / "folder");
  File("abc");
  File("a*b");
  struct Case {
    std::string path;
    std::int32_t found, kind;
  };
  // The "*" and "?" rows show that names are taken literally and are never expanded as wildcards.
  const Case cases[] = {{dir_ / "folder", 1, 2},  {dir_ / "abc", 1, 1}, {dir_ / "missing", 0, 0},
                        {dir_ / "a*b", 1, 1},      // "*" is an ordinary character here
                        {dir_ / "a*", 0, 0},       // ...so it matches nothing else
                        {dir_ / "ab?", 0, 0}};
  for (const Case& c : cases) {
    // The -7 sentinel proves the probe writes kind even when it finds nothing.
    std::int32_t kind = -7;
    EXPECT_EQ(CheckFileOrFolder(Wide(c.path).c_str(), &kind), c.found) << c.path;
    EXPECT_EQ(kind, c.kind) << c.path;
  }
  std::int32_t kind = -7;
  // A null path counts as nothing found, and kind is still set to 0.
  EXPECT_EQ(CheckFileOrFolder(nullptr, &kind), 0);
  EXPECT_EQ(kind, 0);
}

// Names come from clients: a ".." component never reaches outside the
// folder it is joined to, whichever separator it uses.
TEST_F(ProbeTest, PathsThatLeaveTheirFolderAreInvalid) {
  // "..x" is a legal name, created here to show that only a whole ".." component is refused.
  std::filesystem::create_directory(dir_ / "share");
  File("secret");
  File("share/..x");
  // On Linux a backslash is an ordinary character. The second path is refused anyway, so the probe
  // treats '\\' as a separator rather than looking for a file named "..\secret".
  for (const std::string& path : {dir_ / "share/../secret", dir_ / "share/..\\secret", dir_ / "share/.."}) {
    std::int32_t kind = -7;
    EXPECT_EQ(CheckFileOrFolder(Wide(path).c_str(), &kind), 0) << path;
    EXPECT_EQ(kind, 0) << path;
    // A refused path classifies as kKindDelete, the same result a missing file gets at the end of
    // the next test.
    EXPECT_EQ(AccessKindOfFile(Wide(path).c_str(), 1234), kKindDelete) << path;
  }
  std::int32_t kind = -7;
  EXPECT_EQ(CheckFileOrFolder(Wide(dir_ / "share/..x").c_str(), &kind), 1) << "only a whole component counts";
}

// Each row of the classification table, on a file whose times are set
// around its own creation time B (which the file system keeps and utimensat
// does not change).
TEST_F(ProbeTest, ClassifiesByTheResultTable) {
  // Each row sets the file's access and modification times and the caller's in_time, all as
  // offsets from B, and names the expected kind.
  struct Case {
    const char* row;
    std::int64_t atime, mtime;  // relative to B
    long mtime_nsec;
    std::int64_t in_time;       // relative to B
    std::int32_t result;
  };
  // Traced example: in "written within the frame's second", mtime is B+10.9 s and in_time is B+10.
  // The result is View, not Write, so the write counts as not after in_time when both fall in the
  // same whole second.
  const Case cases[] = {
      {"all three equal: New, whatever in_time", 0, 0, 0, -1000, kKindNew},
      {"all three equal: New, in_time after", 0, 0, 0, 1000, kKindNew},
      {"written before the frame: View", -50, -100, 0, 0, kKindView},
      {"written within the frame's second: View", -50, 10, 900000000, 10, kKindView},
      {"written after, accessed then too: Write", 100, 100, 0, 0, kKindWrite},
      {"written after, accessed otherwise: NotFind", 200, 100, 0, 0, kKindNotFind},
      {"written after, last accessed before (relatime): Write", -50, 100, 0, 0, kKindWrite},
      {"written at creation, accessed long before: New", -500, 0, 0, 1000, kKindNew},
  };
  // One file serves every row. Each row overwrites both times, so the rows do not depend on their
  // order.
  const std::string path = File("f.txt");
  const std::int64_t b = Creation(path);
  for (const Case& c : cases) {
    SetTimes(path, b + c.atime, b + c.mtime, c.mtime_nsec);
    EXPECT_EQ(AccessKindOfFile(Wide(path).c_str(), b + c.in_time), c.result) << c.row;
  }
  // A path that does not exist gives kKindDelete, whatever in_time is.
  EXPECT_EQ(AccessKindOfFile(Wide(dir_ / "gone.txt").c_str(), 12345), kKindDelete);

  // A folder by its own times.
  std::filesystem::create_directory(dir_ / "folder");
  // A folder has times just as a file does. With access and write both at fb+100 and in_time at
  // fb, it is Write, by the same rule as the file rows.
  const std::int64_t fb = Creation(dir_ / "folder");
  SetTimes(dir_ / "folder", fb + 100, fb + 100);
  EXPECT_EQ(AccessKindOfFile(Wide(dir_ / "folder").c_str(), fb), kKindWrite);
}

// flg picks which stamp FileNotifyInfo returns: 1 gives the last write, 3 gives creation (B), and
// 2 gives the last access. For an existing file the return value is 0.
TEST_F(ProbeTest, FlagsReturnOneTimeStamp) {
  const std::string path = File("f.txt");
  const std::int64_t b = Creation(path);
  struct Case {
    std::int64_t atime, mtime;  // relative to B
    std::int32_t flg;
    std::int64_t want;  // relative to B
  };
  // In the last row the access time is B-20 and the write time is B-10, so flag 2 returns B-10,
  // the later of the two.
  const Case cases[] = {
      {-5, -10, 1, -10}, {-5, -10, 3, 0}, {-5, -10, 2, -5},
      {-20, -10, 2, -10},  // the last access is never before the last write
  };
  for (const Case& c : cases) {
    SetTimes(path, b + c.atime, b + c.mtime);
    std::int64_t filetime = 0;
    EXPECT_EQ(FileNotifyInfo(Wide(path).c_str(), b + 1000, &filetime, c.flg), 0) << c.flg;
    EXPECT_EQ(filetime, b + c.want) << c.flg << " " << c.atime;
  }
  std::int64_t filetime = 0;
  // For a missing file the return value is kKindDelete, and filetime is set to the in_time that
  // was passed (99).
  EXPECT_EQ(FileNotifyInfo(Wide(dir_ / "gone").c_str(), 99, &filetime, 1), kKindDelete);
  EXPECT_EQ(filetime, 99);
}

// Gives the raw struct tm fields, each after a space: years since 1900, month counting from 0,
// then day, hour, minute and second, as the debug log prints them.
std::string Fields(std::int64_t t) {
  const std::time_t tt = t;
  std::tm tm{};
  ::gmtime_r(&tt, &tm);  // the tests run with TZ=UTC
  return " " + std::to_string(tm.tm_year) + " " + std::to_string(tm.tm_mon) + " " + std::to_string(tm.tm_mday) +
         " " + std::to_string(tm.tm_hour) + " " + std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_sec);
}

// At trace level 3 a classification writes nothing; the log file is not even created. At level 4
// the same call writes the whole block below.
TEST_F(ProbeTest, TraceAtLevelFourOnlyWithBothRuleLinesForNew) {
  const std::string path = File("f.txt");
  const std::int64_t b = Creation(path);
  SetTimes(path, b, b);
  tov::logs::SetTraceLevel(3);
  AccessKindOfFile(Wide(path).c_str(), b - 5);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dbg.log"));

  // All three times are B and in_time is B-5, so the result is New, and both the update-rule line
  // and the add-rule line appear.
  tov::logs::SetTraceLevel(4);
  EXPECT_EQ(AccessKindOfFile(Wide(path).c_str(), b - 5), kKindNew);
  // Each traced classification is framed by a line of 28 dashes before and after it.
  const std::string dashes(28, '-');
  const std::vector<std::string> want = {
      dashes,
      "FileNotifyInfo START",
      "GetFileAttributesEx Bool_Ret=1",
      "FileFile update time",
      Fields(b),
      "File make time",
      Fields(b),
      "現時刻",
      Fields(b - 5),
      "FileNotifyInfo                                 in_time=" + std::to_string(b - 5),
      "FileNotifyInfo FILE_ADD(ftLastWriteTime)   ZLocaTimeLW=" + std::to_string(b),
      "FileNotifyInfo FILE_NEW(ftCreationTime)    ZLocaTimeCR=" + std::to_string(b),
      "FileNotifyInfo FILE_VIEW(ftLastAccessTime) ZLocaTimeAC=" + std::to_string(b),
      "File update time (ZLocaTimeLW == ZLocaTimeAC) && (ZLocaTimeLW > in_time)",
      "File add time ZLocaTimeCR == ZLocaTimeAC",
      dashes,
  };
  EXPECT_EQ(DebugLines(), want);
}

// Network paths of a local share, with the share list from a fake testparm.
class NetworkPathTest : public ProbeTest {
 protected:
  // The fake testparm's output has a [global] section whose path is no share, a [Data] share on
  // the test's "share" folder and a [homes] section without a path. The share tools are pointed at
  // the fake and at an empty smb.conf whose times the tests change.
  void SetUp() override {
    ProbeTest::SetUp();
    std::filesystem::create_directories(dir_ / "share/sub");
    WriteFile(dir_ / "share/sub/f.txt", "x");
    Shares("[global]\n\tworkgroup = X\n\tpath = /not/a/share\n\n[Data]\n\tpath = " + (dir_ / "share") +
           "\n\tread only = No\n\n[homes]\n\tbrowseable = No\n");
    WriteFile(dir_ / "smb.conf", "");
    // No interval is passed here, so the tool's default interval applies.
    tov::platform::SetSambaShareTools(fakes_.Path("testparm"), dir_ / "smb.conf");
  }
  // Puts the share tools back to the system's testparm with no configuration, so later tests never
  // reach this test's fake.
  void TearDown() override {
    tov::platform::SetSambaShareTools("/usr/bin/testparm", "");
    ProbeTest::TearDown();
  }
  // Only rewrites the file the fake prints. The share list changes only when testparm next runs.
  void Shares(const std::string& testparm_output) { WriteFile(dir_ / "testparm.out", testparm_output); }
  // The fake adds one line with its arguments for each run when FAKE_TESTPARM_RUNS names a file,
  // so the number of newlines is the number of runs.
  int TestparmRuns() {
    const std::string runs = ReadFile(dir_ / "runs");
    return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
  }
  std::int32_t Kind(const std::u16string& path) {
    std::int32_t kind = -1;
    CheckFileOrFolder(path.c_str(), &kind);
    return kind;
  }

  // Polls for what a background run brings, for at most ten seconds.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Built after the ProbeTest base, so dir_ already exists when the tools folder is created in it.
  tov::test::FakeTools fakes_{dir_};
};

TEST_F(NetworkPathTest, ProbesReachTheShareFolder) {
  FakeEnv output(fakes_, "FAKE_TESTPARM_OUTPUT", dir_ / "testparm.out");
  struct Case {
    std::u16string path;
    std::int32_t kind;
  };
  // The server part is never checked, whether a name or an address. The share name matches in any
  // case, '/' and '\\' both separate, and the share itself or its root with a trailing separator
  // is a folder. [global] is not a share even though it has a path, and a path with no share gives
  // 0.
  const Case cases[] = {
      {u"\\\\SERVER\\Data\\sub\\f.txt", 1},
      {u"\\\\10.0.0.1\\data\\sub/f.txt", 1},  // share name in any case, either separator
      {u"\\\\server\\DATA/sub", 2},
      {u"\\\\server\\data", 2},
      {u"\\\\server\\data\\", 2},
      {u"\\\\server\\data\\sub\\missing.txt", 0},
      {u"\\\\server\\nosuch\\sub\\f.txt", 0},
      {u"\\\\server\\global\\x", 0},
      {u"\\\\server", 0},
      {u"\\\\", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Kind(c.path), c.kind) << tov::U8(tov::WText<128>(c.path)).c_str();

  // Through a network path, the times classify just as they do locally: a write at B-100 before
  // in_time B makes View, and flag 1 returns that write time.
  const std::int64_t b = Creation(dir_ / "share/sub/f.txt");
  SetTimes(dir_ / "share/sub/f.txt", b - 50, b - 100);
  EXPECT_EQ(AccessKindOfFile(u"\\\\server\\data\\sub\\f.txt", b), kKindView);
  std::int64_t filetime = 0;
  EXPECT_EQ(FileNotifyInfo(u"\\\\server\\data\\sub\\f.txt", b, &filetime, 1), 0);
  EXPECT_EQ(filetime, b - 100);

  char local[512];
  // The share name "data" maps to the share's folder. The rest follows with '/' in place of '\\',
  // and the space is kept.
  ASSERT_TRUE(tov::platform::ResolveNetworkPath("\\\\h\\data\\a\\b c\\d.txt", local, sizeof local));
  EXPECT_EQ(std::string(local), dir_ / "share/a/b c/d.txt");
  char small[8];
  // The resolved path does not fit in 8 bytes, so the call fails instead of returning a cut-off
  // path.
  EXPECT_FALSE(tov::platform::ResolveNetworkPath("\\\\h\\data\\a", small, sizeof small));
}

// A request for a share that does not exist asks for testparm again only
// when its configuration has changed, and not more than once per interval;
// the run happens in the background, for later requests.
TEST_F(NetworkPathTest, ShareListIsReadAgainOnlyForAChangedConfiguration) {
  // With an interval of 0, only a change to the configuration matters. The first lookup loads the
  // list before it answers, and the runs file records the "-s <conf>" arguments.
  FakeEnv output(fakes_, "FAKE_TESTPARM_OUTPUT", dir_ / "testparm.out");
  FakeEnv runs(fakes_, "FAKE_TESTPARM_RUNS", dir_ / "runs");
  const std::string conf = dir_ / "smb.conf";
  tov::platform::SetSambaShareTools(fakes_.Path("testparm"), conf, std::chrono::seconds(0));
  EXPECT_EQ(Kind(u"\\\\s\\data\\sub"), 2);
  EXPECT_EQ(Kind(u"\\\\s\\data\\sub\\f.txt"), 1);
  EXPECT_EQ(ReadFile(dir_ / "runs"), "-s " + conf + "\n");

  // The fake's output now has [later], but the configuration file is unchanged, so three lookups
  // of the unknown share start no run.
  Shares("[later]\n\tpath = " + (dir_ / "share/sub") + "\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Kind(u"\\\\s\\later\\f.txt"), 0);
  EXPECT_EQ(TestparmRuns(), 1) << "unchanged configuration";

  // Changing smb.conf's modification time counts as a change. The next lookup of an unknown share
  // starts testparm in the background and answers 0 at once; WaitFor polls until [later] resolves.
  SetTimes(conf, 1000, 2000);
  EXPECT_EQ(Kind(u"\\\\s\\later\\f.txt"), 0) << "the lookup does not wait for the new run";
  ASSERT_TRUE(WaitFor([&] { return Kind(u"\\\\s\\later\\f.txt") == 1; }));
  EXPECT_EQ(Kind(u"\\\\s\\nosuch\\f.txt"), 0);
  // Two runs in all: the lookups made while waiting, and the one for "nosuch", started no further
  // run once the file was unchanged again.
  EXPECT_EQ(TestparmRuns(), 2);

  // Within the interval a change waits.
  tov::platform::SetSambaShareTools(fakes_.Path("testparm"), conf, std::chrono::hours(1));
  EXPECT_EQ(Kind(u"\\\\s\\later\\f.txt"), 1);
  SetTimes(conf, 1000, 3000);
  EXPECT_EQ(Kind(u"\\\\s\\nosuch\\f.txt"), 0);
  EXPECT_EQ(TestparmRuns(), 3);
}

// A changed configuration is read again without any request asking.
TEST_F(NetworkPathTest, ChangedConfigurationIsFollowedInTheBackground) {
  // LoadSambaShares makes the first run directly. After that, only the change to smb.conf's time
  // leads to the second run, and WaitFor then checks that the new workgroup takes effect.
  FakeEnv output(fakes_, "FAKE_TESTPARM_OUTPUT", dir_ / "testparm.out");
  FakeEnv runs(fakes_, "FAKE_TESTPARM_RUNS", dir_ / "runs");
  const std::string conf = dir_ / "smb.conf";
  tov::platform::SetSambaShareTools(fakes_.Path("testparm"), conf, std::chrono::seconds(1));
  tov::platform::LoadSambaShares();
  Shares("[global]\n\tworkgroup = LATER\n");
  SetTimes(conf, 1000, 2000);
  ASSERT_TRUE(WaitFor([&] { return TestparmRuns() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return tov::platform::SambaLocalDomains()[0] == "LATER"; }));
}

// Without a configuration named, the file testparm says it loaded counts.
TEST_F(NetworkPathTest, DefaultConfigurationIsTheOneTestparmLoaded) {
  // The fake reports loading the file named by FAKE_TESTPARM_DEFAULT_CONF. An empty configuration
  // name means testparm gets only "-s", and that reported file is the one whose time is watched.
  FakeEnv output(fakes_, "FAKE_TESTPARM_OUTPUT", dir_ / "testparm.out");
  FakeEnv runs(fakes_, "FAKE_TESTPARM_RUNS", dir_ / "runs");
  WriteFile(dir_ / "default.conf", "");
  FakeEnv conf(fakes_, "FAKE_TESTPARM_DEFAULT_CONF", dir_ / "default.conf");
  tov::platform::SetSambaShareTools(fakes_.Path("testparm"), "", std::chrono::seconds(0));
  EXPECT_EQ(Kind(u"\\\\s\\nosuch"), 0);
  EXPECT_EQ(Kind(u"\\\\s\\nosuch"), 0);
  EXPECT_EQ(ReadFile(dir_ / "runs"), "-s\n");
  // Changing the reported default file brings the second run, just as a named configuration would.
  SetTimes(dir_ / "default.conf", 1000, 2000);
  EXPECT_EQ(Kind(u"\\\\s\\nosuch"), 0);
  EXPECT_TRUE(WaitFor([&] { return TestparmRuns() == 2; }));
}

// The server's own names, its accounts' domain as clients sign in: from
// [global], else Samba's defaults (WORKGROUP, the host name in capitals).
TEST_F(NetworkPathTest, TheServersOwnNamesComeFromGlobal) {
  // SetUp's output has workgroup X and no netbios name. The second name is then the host name up
  // to its first dot, in capitals.
  FakeEnv output(fakes_, "FAKE_TESTPARM_OUTPUT", dir_ / "testparm.out");
  tov::platform::LoadSambaShares();
  char host[256] = "";
  // host starts out empty and only sizeof - 1 bytes are offered, so the name always ends in a NUL.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string netbios = std::string(host).substr(0, std::string(host).find('.'));
  for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(tov::platform::SambaLocalDomains(), (std::vector<std::string>{"X", netbios}));

  Shares("[global]\n\tnetbios name = FILESRV\n\tworkgroup = TOVBED\n\n[Data]\n\tpath = /srv\n");
  tov::platform::LoadSambaShares();
  EXPECT_EQ(tov::platform::SambaLocalDomains(), (std::vector<std::string>{"TOVBED", "FILESRV"}));
  // Without a [global] section the workgroup falls back to WORKGROUP.
  Shares("[Data]\n\tpath = /srv\n");
  tov::platform::LoadSambaShares();
  EXPECT_EQ(tov::platform::SambaLocalDomains()[0], "WORKGROUP");
}

// A domain member's workgroup is its domain's: only its NetBIOS name is
// its own accounts' domain, and the Kerberos realm it names is the
// workgroup's.
TEST_F(NetworkPathTest, AMembersWorkgroupIsTheDomainsNotItsOwn) {
  // The fixture is a domain member's testparm output. Its own accounts' domain is only the netbios
  // name FILES, while the workgroup and realm are the domain's.
  FakeEnv output(fakes_, "FAKE_TESTPARM_OUTPUT", dir_ / "testparm.out");
  Shares(ReadFile(TOV_SOURCE_DIR "/tests/fixtures/kerberos_testparm_s.txt"));
  tov::platform::LoadSambaShares();
  EXPECT_EQ(tov::platform::SambaLocalDomains(), (std::vector<std::string>{"FILES"}));
  const tov::platform::SambaDomain member = tov::platform::SambaDomainNames();
  EXPECT_EQ(member.workgroup, "TOVDOM");
  EXPECT_EQ(member.realm, "TOVDOM.TEST");
  EXPECT_TRUE(member.member);
  // "server role = member server" alone makes the server a member, so its workgroup drops out of
  // the local domains.
  Shares("[global]\n\tnetbios name = FILESRV\n\tworkgroup = TOVBED\n\tserver role = member server\n");
  tov::platform::LoadSambaShares();
  EXPECT_EQ(tov::platform::SambaLocalDomains(), (std::vector<std::string>{"FILESRV"}));
  // Without a member role the server is no member and no realm is reported.
  Shares("[global]\n\tnetbios name = FILESRV\n\tworkgroup = TOVBED\n");
  tov::platform::LoadSambaShares();
  EXPECT_FALSE(tov::platform::SambaDomainNames().member);
  EXPECT_EQ(tov::platform::SambaDomainNames().realm, "");
}

TEST_F(NetworkPathTest, NoShareListNoResolution) {
  // The fake fails without output; a missing program cannot even start.
  EXPECT_EQ(Kind(u"\\\\s\\data\\sub"), 0);
  // A missing program gives no share list either, so the lookup gives 0.
  tov::platform::SetSambaShareTools("/nonexistent/testparm", "");
  EXPECT_EQ(Kind(u"\\\\s\\data\\sub"), 0);
}

}  // namespace

}  // namespace tov
