// Snapshot rows from a source: conversions, the level-5 dump, the session
// search, and the client-name lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/options.h"
#include "common/decimal.h"
#include "server/name_resolver.h"
#include "server/open_file.h"
#include "server/session.h"
#include "support/ci_gate.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

using tov::RowTableSource;
using tov::StateQuery;
using tov::StateRow;

// Each case is read by both the 64-bit and the 32-bit reader. Leading blanks and a sign are taken,
// and reading stops at the first non-digit, so "1.5" gives 1 and "+17abc" gives 17. Text with no
// digits at its start, such as "True", "" or "- 5", gives 0. A value past a type's range is held
// at that type's limit rather than wrapped.
TEST(Decimal, ReadsLikeTheCLibraryAndClamps) {
  struct Case {
    const char* text;
    std::int64_t v64;
    std::int32_t v32;
  };
  // The 32-bit column clamps on its own: 2147483648 is 2^31, one past the int32 maximum, so it
  // reads whole at 64 bits but stops at 2147483647 at 32 bits. 18446744073709551615 is past int64
  // as well, so both columns stop at their maximum.
  const Case cases[] = {
      {"42", 42, 42},
      {"  \t+17abc", 17, 17},
      {"-5", -5, -5},
      {"True", 0, 0},
      {"", 0, 0},
      {"- 5", 0, 0},
      {"1.5", 1, 1},
      {"2147483648", 2147483648LL, std::numeric_limits<std::int32_t>::max()},
      {"-2147483649", -2147483649LL, std::numeric_limits<std::int32_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min()},
  };
  // The text is streamed into each failure message, so a failing case names its own input.
  for (const Case& c : cases) {
    EXPECT_EQ(tov::ParseDecimal64(c.text), c.v64) << c.text;
    EXPECT_EQ(tov::ParseDecimal32(c.text), c.v32) << c.text;
  }
}

// Session ids are unsigned 64-bit numbers: one of 2^63 or more, as Samba
// writes it, must match the wire's id, never be clamped.
TEST(Decimal, UnsignedNumbersReadWhole) {
  // The unsigned reader saturates at 2^64-1 instead of clamping at the signed limit, so 2^63 and
  // 2^64-1 come back whole. 2^64 stops at the maximum, and "-1" gives the maximum, as a negated 1
  // wraps in 64 bits.
  const struct {
    const char* text;
    std::uint64_t value;
  } cases[] = {
      {"9223372036854775808", 9223372036854775808ULL},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::numeric_limits<std::uint64_t>::max()},
      {" +42x", 42},
      {"-1", std::numeric_limits<std::uint64_t>::max()},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tov::ParseUnsigned64(c.text), c.value) << c.text;
}

// Each test gets a fresh temporary directory, and both log files are sent into it, so a test can
// read back exactly what it logged.
class SnapshotTest : public ::testing::Test {
 protected:
  // The trace level and both global log paths are saved before they are changed, so that TearDown
  // can restore them for the tests that follow.
  void SetUp() override {
    saved_level_ = tov::logs::TraceLevel();
    // The whole fixed-size buffer is copied rather than the string, so the restore gives back the
    // exact bytes, terminator included.
    std::memcpy(saved_log_, logs::DebugLogPath, sizeof saved_log_);
    // snprintf cuts a path longer than the buffer and always ends it with a terminator.
    std::snprintf(logs::DebugLogPath, sizeof logs::DebugLogPath, "%s", (dir_ / "dbg.log").c_str());
    std::memcpy(saved_err_log_, logs::ErrorLogPath, sizeof saved_err_log_);
    std::snprintf(logs::ErrorLogPath, sizeof logs::ErrorLogPath, "%s", (dir_ / "err.log").c_str());
  }
  // The level goes back first, then each path buffer is copied back whole.
  void TearDown() override {
    tov::logs::SetTraceLevel(saved_level_);
    std::memcpy(logs::DebugLogPath, saved_log_, sizeof saved_log_);
    std::memcpy(logs::ErrorLogPath, saved_err_log_, sizeof saved_err_log_);
  }
  // Adds one session row to the source under the Sessions query, with the given property pairs in
  // their given order. Its time span is left at its default, which the tests here treat as present
  // at any capture time.
  static void AddSession(RowTableSource& source, std::vector<std::pair<std::string, std::string>> props) {
    RowTableSource::TimedRow row;
    row.row.properties = std::move(props);
    source.Add(StateQuery::Sessions, std::move(row));
  }

  // The temporary directory is built with the fixture, before SetUp reads its path.
  tov::test::TempDir dir_;
  int saved_level_ = 0;
  // Both save buffers are as large as the global path buffers, so each memcpy of sizeof covers the
  // whole of either side.
  char saved_log_[kPathBufSize];
  char saved_err_log_[kPathBufSize];
};

// At level 5, listing the sessions prints one block per row. The block holds every property of the
// session class in a fixed order, and a property the row lacks is printed empty. The converted
// fields land in the table.
TEST_F(SnapshotTest, DumpsTheTextFormsAtLevelFiveAndConvertsTheFields) {
  RowTableSource source;
  // "Unknown" is not a session property, so the dump leaves it out. SmbInstance "True" has no
  // digits, so it converts to 0.
  AddSession(source, {{"SessionId", "9223372036854775808"},
                      {"ClientComputerName", "10.1.2.3"},
                      {"ClientUserName", std::string(200, 'u')},
                      {"SmbInstance", "True"},
                      {"Unknown", "x"}});
  // The table has two slots for one row; the return value is the count of rows filled, here 1.
  std::vector<SessionRow> table(2);
  tov::logs::SetTraceLevel(5);
  testing::internal::CaptureStdout();
  ASSERT_EQ(ListSessionRows(source, {}, table.data(), 2), 1);
  // The dump shows the text as the source gave it: the full 200-character user name and "True",
  // not the converted values.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "------- TOV_SMB_Session -------\n"
            "SessionId : 9223372036854775808\n"
            "ScopeName : \n"
            "ClusterNodeName : \n"
            "ClientComputerName : 10.1.2.3\n"
            "ClientUserName : " + std::string(200, 'u') + "\n"
            "NumOpens : \n"
            "SecondsIdle : \n"
            "SecondsExists : \n"
            "Dialect : \n"
            "TransportName : \n"
            "SmbInstance : True\n"
            "-------------------------------\n\n");
  EXPECT_EQ(table[0].SessionId, 9223372036854775808u);  // read whole, as the wire's ids are
  EXPECT_EQ(table[0].ClientUserName.size(), 127u);       // cut to fit
  // "True" holds no digits, so the decimal reader yields 0.
  EXPECT_EQ(table[0].SmbInstance, 0);

  // Below level 5 the same listing prints nothing, though the table is still filled.
  tov::logs::SetTraceLevel(4);
  testing::internal::CaptureStdout();
  ListSessionRows(source, {}, table.data(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The open-file dump, like the session dump, prints all fourteen properties of its class in a
// fixed order. Only Path and Encrypted carry text here.
TEST_F(SnapshotTest, OpenFileDumpNamesEveryProperty) {
  RowTableSource source;
  RowTableSource::TimedRow row;
  row.row.Set("Path", "/srv/a");
  row.row.Set("Encrypted", "False");
  source.Add(StateQuery::OpenFiles, std::move(row));
  std::vector<OpenFileRow> table(1);
  tov::logs::SetTraceLevel(5);
  testing::internal::CaptureStdout();
  ASSERT_EQ(ListOpenFileRows(source, {}, table.data(), 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "------- TOV_SMB_OpenFile -------\n"
            "FileId : \nSmbInstance : \nSessionId : \nScopeName : \nClusterNodeName : \n"
            "Path : /srv/a\nShareRelativePath : \nClientComputerName : \nClientUserName : \n"
            "Permissions : \nLocks : \nContinuouslyAvailable : \nEncrypted : False\nSigned : \n"
            "-------------------------------\n\n");
  // "False" converts to 0 in the same way that "True" does.
  EXPECT_EQ(table[0].Encrypted, 0);
}

// A row matches only when both its address and its id are equal to the ones asked for. Indices
// count from 0 in the order the rows were added, and -1 means no match.
TEST_F(SnapshotTest, FindTakesOnlyTheSessionOfTheExactAddress) {
  RowTableSource source;
  const std::pair<const char*, const char*> rows[] = {
      {"fd00::2", "7"}, {"10.0.0.2", "5"},  {"10.0.0.20", "7"}, {"10.0.0.2", "7"}, {"10.0.0.3", "9"},
      {"10.0.0.5", "9223372036854775809"}, {"10.0.0.5", "18446744073709551615"}};
  for (const auto& [ip, id] : rows) AddSession(source, {{"SessionId", id}, {"ClientComputerName", ip}});
  std::vector<SessionRow> table(8);
  // Eight slots for seven rows, so every row fits and n is 7.
  const std::int32_t n = ListSessionRows(source, {}, table.data(), 8);
  ASSERT_EQ(n, 7);
  struct Case {
    const char16_t* ip;
    std::uint64_t id;
    std::int32_t count;
    std::int32_t row;
  };
  const Case cases[] = {
      {u"10.0.0.2", 7, n, 3},   // the session of the frame, though another of its address comes first
      {u"10.0.0.2", 5, n, 1},
      {u"10.0.0.2", 8, n, -1},  // no such session: never another session of the address
      {u"10.0.0.20", 5, n, -1},  // an id of another address never matches
      {u"10.0.0.4", 9, n, -1},
      {u"10.0.0.5", 0x8000000000000001ULL, n, 5},  // ids of 2^63 and more, read whole
      {u"10.0.0.5", 0xFFFFFFFFFFFFFFFFULL, n, 6},
      {u"10.0.0.5", 0x7FFFFFFFFFFFFFFFULL, n, -1},
      {u"10.0.0.2", 7, 0, -1},
      {u"10.0.0.2", 7, -1, -1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The case index goes into the failure message, because two cases can share an address and an
    // id.
    EXPECT_EQ(FindSessionRow(table.data(), c.count, c.ip, c.id), c.row) << "case " << i;
  }
}

// The snapshot of one client: the same session found as in the whole
// snapshot, a client found past the table's end, the same level-5 dump.
TEST_F(SnapshotTest, ClientSnapshotHoldsOnlyTheClientsRows) {
  RowTableSource source;
  const std::pair<const char*, const char*> rows[] = {
      {"10.0.0.1", "1"}, {"10.0.0.2", "5"}, {"10.0.0.1", "2"}, {"10.0.0.2", "7"}, {"10.0.0.3", "9"}};
  for (const auto& [ip, id] : rows) AddSession(source, {{"SessionId", id}, {"ClientComputerName", ip}});
  std::vector<SessionRow> whole(8);
  std::vector<SessionRow> client(8);
  const std::int32_t n = ListSessionRows(source, {}, whole.data(), 8);
  const std::int32_t m = ListSessionRowsOfClient(source, {}, u"10.0.0.2", client.data(), 8);
  ASSERT_EQ(m, 2);
  EXPECT_EQ(client[0].SessionId, 5u);
  EXPECT_EQ(client[1].SessionId, 7u);
  // Each id is looked up in both tables: the rows found must carry the same session, though their
  // indices differ (3 in the whole table against 1 in the client table for id 7).
  for (const std::uint64_t id : {5u, 7u}) {
    const std::int32_t a = FindSessionRow(whole.data(), n, u"10.0.0.2", id);
    const std::int32_t b = FindSessionRow(client.data(), m, u"10.0.0.2", id);
    ASSERT_GE(b, 0);
    EXPECT_EQ(whole[a].SessionId, client[b].SessionId) << id;
  }
  // Past a table of two rows: found all the same.
  ASSERT_EQ(ListSessionRowsOfClient(source, {}, u"10.0.0.3", client.data(), 2), 1);
  EXPECT_EQ(client[0].SessionId, 9u);

  // Level 5 turns on the dump, so both listings below print one.
  OptionInfo.DBGmode = 5;
  testing::internal::CaptureStdout();
  ListSessionRows(source, {}, whole.data(), 3);
  const std::string whole_dump = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  ListSessionRowsOfClient(source, {}, u"10.0.0.3", client.data(), 3);
  // The client listing prints the same dump text as the whole listing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), whole_dump);
}

// Clients past the table's end are never logged: one Warn line per run of
// snapshots that do not fit, naming the setting to raise.
TEST_F(SnapshotTest, SnapshotsLargerThanTheTableAreWarnedAboutOncePerRun) {
  // Three sessions and three open files, each present until 100. The tables below are given fewer
  // slots than that to trigger the warning.
  RowTableSource source;
  for (int i = 0; i < 3; ++i) {
    RowTableSource::TimedRow row;
    row.row.Set("SessionId", std::to_string(i));
    // The same row object is added to both lists. It keeps its SessionId when its Path is set, so
    // each open-file row carries both.
    row.until = 100;
    source.Add(StateQuery::Sessions, row);
    row.row.Set("Path", "/srv/f" + std::to_string(i));
    source.Add(StateQuery::OpenFiles, row);
  }
  std::vector<SessionRow> sessions(3);
  std::vector<OpenFileRow> files(3);
  const auto warnings = [&] { return tov::test::ReadFile(dir_ / "err.log"); };
  // Three rows in three slots fit exactly, and no warning is written.
  EXPECT_EQ(ListSessionRows(source, {}, sessions.data(), 3), 3);
  EXPECT_EQ(warnings(), "") << "a table just large enough";
  // Three overflowing snapshots of each kind, one after another, form one run, so each kind warns
  // only once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ListSessionRows(source, {}, sessions.data(), 2), 2);
    EXPECT_EQ(ListOpenFileRows(source, {}, files.data(), 1), 1);
  }
  // At 200 every row has ended, so nothing overflows and the run of overflowing snapshots ends.
  ListSessionRows(source, {200, 0}, sessions.data(), 2);  // the run ends: nothing fits no more
  // At the default time the rows are back and overflow again, which starts a new run and writes a
  // second session warning.
  ListSessionRows(source, {}, sessions.data(), 2);
  const std::string log = warnings();
  const std::string session_line = "[TOV_SMB_SessionGet][";
  const std::size_t first = log.find(session_line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(session_line, first + 1), std::string::npos) << "a new run, a new line: " << log;
  // The warning states the table size and the setting to raise. Lines end in CR LF.
  EXPECT_NE(log.find("[Warn]: the server lists more sessions than the table holds (2): raise SessionSetupCnt\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Warn]: the server lists more open files than the table holds (1): raise SmbOpenFileCnt\r\n"),
            std::string::npos)
      << log;
  // Three lines in all: two session warnings, one per run, and one open-file warning.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// Reverse lookups must not leave the machine: the suite runs in a network
// namespace of its own (unshare -n), where only the loopback device exists.
bool OnlyLoopback() {
  // Each device line of this file holds a colon after the device name, while the two header lines
  // hold none. That is how devices are told from headers.
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  int devices = 0;
  bool other = false;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    ++devices;
    // The leading blanks are skipped, so the name runs from the first non-blank up to the colon.
    const auto name = line.substr(line.find_first_not_of(' '), colon - line.find_first_not_of(' '));
    other = other || name != "lo";
  }
  // False if the file could not be read or listed no device, so an empty read never counts as an
  // isolated namespace.
  return devices > 0 && !other;
}

TEST_F(SnapshotTest, ClientNameFromTheHostsFileOrEmptyAndTheRowUnchanged) {
  if (!OnlyLoopback()) {
    TOV_SKIP_OUTSIDE_CI() << "run under unshare -n: the lookup of an unknown address would leave the machine";
  }
  tov::logs::SetTraceLevel(3);
  // Level 3 is enough for the conversion lines that are checked in dbg.log below.
  tov::NameResolver cached(tov::NameResolver::Mode::Synchronous, {});
  // Both passes must give the same results, so the cache changes nothing the caller can see.
  for (tov::HostNames* names : {static_cast<tov::HostNames*>(nullptr), static_cast<tov::HostNames*>(&cached)}) {
    SessionRow row{};
    row.ClientComputerName.assign(u"127.0.0.1");
    EXPECT_EQ(ClientNameOf(names, row, Direction::ClientToServer), u"localhost");
    EXPECT_EQ(row.ClientComputerName, u"127.0.0.1");
    row.ClientComputerName.assign(u"10.254.253.252");
    EXPECT_EQ(ClientNameOf(names, row, Direction::ServerToClient), u"");
    row.ClientComputerName.assign(u"fd00::2");
    EXPECT_EQ(ClientNameOf(names, row, Direction::ServerToClient), u"");
  }
  const std::string log = tov::test::ReadFile(dir_ / "dbg.log");
  // Each direction writes its own marker: "<<" for client to server with the name found, ">>" for
  // server to client with the empty name.
  EXPECT_NE(log.find("]<< Wide Character conversion : localhost\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]>> Wide Character conversion : \r\n"), std::string::npos) << log;
}

}  // namespace

}  // namespace tov
