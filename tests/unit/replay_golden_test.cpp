// Real sessions, recorded against a private smbd (tests/fixtures), replayed
// through tovreplay with a state timeline: the data log must match the
// expected records byte for byte, from the recording as taken (Ethernet)
// and from its rewrite into every other link type tovreplay reads. The
// share's folder is recreated with fixed times, so the access kinds do not
// depend on when the test runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ci_gate.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(TOV_SOURCE_DIR) + "/tests/fixtures";

// The arguments of tests/support/pcap_relink.py for each framing besides
// the recording's own (none).
const char* const kFramings[] = {"", "sll", "sll2", "null", "null --big-endian", "loop", "raw"};

// 2024-03-01 09:30:00 UTC, long before the recording.
constexpr time_t kOldTime = 1709285400;

void SetTimes(const fs::path& p) {
  const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class ReplayGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy_file(TOV_REPLAY_BIN, dir_.path() / "tovreplay"); }

  // The share's folder holding `files` (relative paths), each file, folder
  // and the share itself with the old time.
  void MakeShare(std::initializer_list<const char*> files) {
    fs::create_directories(share_);
    for (const char* name : files) {
      const fs::path file = share_ / name;
      fs::create_directories(file.parent_path());
      tov::test::WriteFile(file, std::string(name) + "\n");
    }
    for (const auto& entry : fs::recursive_directory_iterator(share_)) SetTimes(entry.path());
    SetTimes(share_);
  }

  // Session and share-root open of the recorded client, as smbstatus showed them.
  void WriteState() {
    tov::test::WriteFile(dir_.path() / "state.json",
                       R"({"sessions": [{"SessionId": "3437192710", "ClientComputerName": "10.231.7.2",)"
                       R"( "ClientUserName": "tovuser1", "Dialect": "3.1.1", "SecondsIdle": 0, "SecondsExists": 12}],)"
                       R"( "open_files": [{"FileId": 1, "SessionId": "3437192710", "Path": ")" +
                           share_.string() +
                           R"(/", "ShareRelativePath": "", "ClientComputerName": "10.231.7.2",)"
                           R"( "ClientUserName": "tovuser1"}]})");
  }

  int Replay(const std::string& capture) {
    return InDir(ReplayOf(kFixtures + "/" + capture, "state.json") + " >stdout 2>stderr");
  }

  // The recording `capture` in `framing`, replayed into fresh logs.
  int ReplayFramed(const std::string& capture, const std::string& framing) {
    for (const char* log : {"TOVagent.log", "TOVagentERR.log", "TOVagentDBG.log"}) fs::remove(dir_.path() / log);
    if (framing.empty()) return Replay(capture);
    const std::string framed = dir_.str() + "/framed.pcap";
    const std::string relink = "/usr/bin/python3 '" + std::string(TOV_SOURCE_DIR) + "/tests/support/pcap_relink.py' '" +
                               kFixtures + "/" + capture + "' '" + framed + "' " + framing;
    if (std::system(relink.c_str()) != 0) return -1;
    return InDir(ReplayOf(framed, "state.json") + " >stdout 2>stderr");
  }

  // The replay of `capture` with the state timeline `state`, run in the
  // test's folder.
  static std::string ReplayOf(const std::string& capture, const std::string& state) {
    return "./tovreplay --state '" + state + "' '" + capture + "' 10.231.7.1";
  }
  int InDir(const std::string& command) const { return std::system(("cd '" + dir_.str() + "' && " + command).c_str()); }

  // The expected data log of a recording, with this test's share folder.
  std::string Expected(const std::string& name) const {
    return std::regex_replace(tov::test::ReadFile(kFixtures + "/" + name), std::regex("@SHARE@"), share_.string());
  }

  tov::test::TempDir dir_;
  const fs::path share_ = dir_.path() / "share";
};

// Nothing went wrong: the error log holds the run's summary alone, which
// begins with `counts`, loses no record and drops no frame.
::testing::AssertionResult SummaryAlone(const std::string& errors, const std::string& counts) {
  static const std::regex line(R"(\[[^\]]+\]\[TOV_AgentRun\]\[\d+\]\[Info\]: ([^\r]*)\r\n)");
  std::smatch m;
  if (!std::regex_match(errors, m, line)) return ::testing::AssertionFailure() << "not one summary line: " << errors;
  const std::string want = counts + ", records lost 0, frames dropped by the kernel 0 and by the queue 0, ";
  if (!m[1].str().starts_with(want)) return ::testing::AssertionFailure() << m[1] << "\ndoes not begin with\n" << want;
  return ::testing::AssertionSuccess();
}

TEST_F(ReplayGoldenTest, SmbclientSessionGivesTheExpectedRecords) {
  // What the share held when the session began and after it ended: the
  // files the session created and removed are gone by replay time.
  MakeShare({"old.txt", "sub/inner.txt"});
  WriteState();
  for (const char* framing : kFramings) {
    SCOPED_TRACE(std::string("framing: ") + framing);
    ASSERT_EQ(ReplayFramed("smb_session.pcap", framing), 0) << tov::test::ReadFile(dir_.path() / "stderr");
    EXPECT_EQ(tov::test::ReadFile(dir_.path() / "TOVagent.log"), Expected("smb_session.expected.log"));
    EXPECT_TRUE(SummaryAlone(tov::test::ReadFile(dir_.path() / "TOVagentERR.log"),
                             "frames read 105, SMB2 frames 102, messages decided 73, records written 9"));
  }
}

// Without its share-root open the client's share stays a network path, and
// a network path of an unknown server resolves to nothing: the same
// records, every file counted as gone.
TEST_F(ReplayGoldenTest, UnresolvedShareKeepsTheNetworkPath) {
  MakeShare({"old.txt", "sub/inner.txt"});
  tov::test::WriteFile(dir_.path() / "state.json",
                     R"({"sessions": [{"SessionId": "3437192710", "ClientComputerName": "10.231.7.2",)"
                     R"( "ClientUserName": "tovuser1"}]})");
  tov::test::WriteFile(dir_.path() / "TOVagent.ini", "[Server]\nSmbStatusPath=/nonexistent/smbstatus\n");
  ASSERT_EQ(Replay("smb_session.pcap"), 0) << tov::test::ReadFile(dir_.path() / "stderr");
  const std::string log = tov::test::ReadFile(dir_.path() / "TOVagent.log");
  EXPECT_NE(log.find(",Delete,\\\\10.231.7.1\\data\\old.txt\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(",Rename,\\\\10.231.7.1\\data\\new.txt >> renamed.txt\r\n"), std::string::npos) << log;
}

// The expected records with the ProcessId column as requests carrying
// `connect_pid` on their TREE_CONNECT and `other_pid` on every other
// request give it: a share-level line keeps its response's.
std::string WithProcessIds(const std::string& log, std::uint32_t connect_pid, std::uint32_t other_pid) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (fields.size() >= 14 && fields[1] == "Connect") fields[2] = std::to_string(connect_pid);
    if (fields.size() >= 14 && fields[1] == "Access" && !fields[13].empty()) fields[2] = std::to_string(other_pid);
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i == 0 ? "" : ",") + fields[i];
    out += "\n";
  }
  return out;
}

// A client that connects its tree with one ProcessId and works on it with
// another, as Windows clients may: every request still has its record,
// each with the ProcessId its own request carried.
TEST_F(ReplayGoldenTest, RequestsWithAnotherProcessIdThanTheirTreeConnectAreRecorded) {
  MakeShare({"old.txt", "sub/inner.txt"});
  WriteState();
  const std::string varied = dir_.str() + "/varied.pcap";
  const std::string rewrite = "/usr/bin/python3 '" + std::string(TOV_SOURCE_DIR) +
                              "/tests/support/pcap_process_ids.py' '" + kFixtures + "/smb_session.pcap' '" + varied +
                              "' 0x36c2 0x36c7";
  ASSERT_EQ(std::system(rewrite.c_str()), 0);
  ASSERT_EQ(InDir(ReplayOf(varied, "state.json") + " >stdout 2>stderr"), 0) << tov::test::ReadFile(dir_.path() / "stderr");
  EXPECT_EQ(tov::test::ReadFile(dir_.path() / "TOVagent.log"),
            WithProcessIds(Expected("smb_session.expected.log"), 0x36c2, 0x36c7));
}

// The state timeline row of each session smbstatus listed (its JSON as Samba
// 4.17 prints it), and an open of the share's root for each: the client held
// that open too briefly for smbstatus to show it, and it is what tells the
// agent the share's local folder.
std::string StateFromSmbstatus(const std::string& smbstatus_json, const fs::path& share) {
  static const std::map<std::string, std::string> kDialects = {
      {"SMB2_02", "2.0.2"}, {"SMB2_10", "2.1"}, {"SMB3_00", "3.0"}, {"SMB3_02", "3.0.2"}, {"SMB3_11", "3.1.1"}};
  const auto status = nlohmann::json::parse(smbstatus_json);
  nlohmann::json state = {{"sessions", nlohmann::json::array()}, {"open_files", nlohmann::json::array()}};
  int file_id = 0;
  for (const auto& [id, session] : status.at("sessions").items()) {
    const std::string address = session.at("remote_machine");
    const std::string user = session.at("username");
    state["sessions"].push_back({{"SessionId", id},
                                 {"ClientComputerName", address},
                                 {"ClientUserName", user},
                                 {"Dialect", kDialects.at(session.at("session_dialect"))}});
    state["open_files"].push_back({{"FileId", ++file_id},
                                   {"SessionId", id},
                                   {"Path", share.string() + "/"},
                                   {"ShareRelativePath", ""},
                                   {"ClientComputerName", address},
                                   {"ClientUserName", user}});
  }
  return state.dump();
}

// Two users on one client address at once (tests/fixtures/two_clients.notes.md):
// each record carries its own session's id, tree, client port and user, also
// where one user reads, deletes or moves the other's file. Each session's
// share turns local with the first name found on the disk (the folder
// `shared`); until then its files keep the network path. The files the
// sessions put and removed are gone by replay time, so each CREATE of them
// counts as a delete.
TEST_F(ReplayGoldenTest, TwoUsersOnOneAddressGiveTheExpectedRecords) {
  MakeShare({"old.txt", "shared/alpha-moved.txt", "shared/gamma.txt"});
  tov::test::WriteFile(dir_.path() / "state.json",
                     StateFromSmbstatus(tov::test::ReadFile(kFixtures + "/two_clients.smbstatus.json"), share_));
  // The machine's own Samba shares play no part.
  tov::test::WriteFile(dir_.path() / "TOVagent.ini", "[Server]\nSmbStatusPath=/nonexistent/smbstatus\n");
  for (const char* framing : kFramings) {
    SCOPED_TRACE(std::string("framing: ") + framing);
    ASSERT_EQ(ReplayFramed("two_clients.pcap", framing), 0) << tov::test::ReadFile(dir_.path() / "stderr");
    EXPECT_EQ(tov::test::ReadFile(dir_.path() / "TOVagent.log"), Expected("two_clients.expected.log"));
    EXPECT_TRUE(SummaryAlone(tov::test::ReadFile(dir_.path() / "TOVagentERR.log"),
                             "frames read 158, SMB2 frames 152, messages decided 123, records written 14"));
  }
}

// The metrics file of a replay is Prometheus text (read with
// prometheus_client's own parser) whose counts are the closing summary's,
// in folders the run made, readable by another user whatever the umask.
TEST_F(ReplayGoldenTest, MetricsFileTellsTheSummaryCounts) {
  if (std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0) {
    TOV_SKIP_OUTSIDE_CI() << "python3-prometheus-client missing";
  }
  MakeShare({"old.txt", "sub/inner.txt"});
  WriteState();
  tov::test::WriteFile(dir_.path() / "TOVagent.ini", "[Output]\nMetricsFile=node-exporter/textfile/tovagent.prom\n");
  const mode_t umask_before = ::umask(077);
  const int status = Replay("smb_session.pcap");
  ::umask(umask_before);
  ASSERT_EQ(status, 0) << tov::test::ReadFile(dir_.path() / "stderr");

  const fs::path folder = dir_.path() / "node-exporter" / "textfile";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((folder / "tovagent.prom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a temporary file is left";
  const std::string check = "/usr/bin/python3 '" + std::string(TOV_SOURCE_DIR) + "/tests/support/metrics_check.py' '" +
                            (folder / "tovagent.prom").string() + "' '" + dir_.str() + "/TOVagentERR.log' '" +
                            dir_.str() + "/TOVagent.log' '" + TOV_SOURCE_DIR + "/common/reasons.h'";
  EXPECT_EQ(std::system(check.c_str()), 0) << tov::test::ReadFile(folder / "tovagent.prom");
}

// What a terminal shows once the bytes written to it are drawn: "\r" goes
// back to the line's start, and later characters cover earlier ones.
std::string Drawn(const std::string& bytes) {
  std::string screen, line;
  std::size_t column = 0;
  for (const char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen += line + "\n";
      line.clear();
      column = 0;
    } else {
      if (column < line.size()) line[column] = c;
      else line += c;
      ++column;
    }
  }
  return screen + line;
}

// A long replay shows its progress on a terminal, redrawn in place and gone
// at the end; with standard error on a file it says nothing at all. The
// data log is the same either way.
TEST_F(ReplayGoldenTest, ProgressLineOnlyOnATerminalAndErasedAtTheEnd) {
  // Long enough for several redraws (a second or so); the load's files do
  // not exist, so every request is decided the same way both times.
  const std::string load = dir_.str() + "/load";
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + std::string(TOV_SOURCE_DIR) + "/bench/gen_load.py' '" + load +
                         "' --frames 300000 >/dev/null")
                            .c_str()),
            0);
  tov::test::WriteFile(dir_.path() / "TOVagent.ini", "[Option]\nDBGmode=0\n[Server]\nSmbStatusPath=/nonexistent/smbstatus\n");
  const std::string replay = ReplayOf(load + "/load.pcap", load + "/state.json");

  ASSERT_EQ(InDir("/usr/bin/python3 '" + std::string(TOV_SOURCE_DIR) + "/tests/support/terminal_run.py' terminal -- " +
                  replay),
            0);
  const std::string terminal = tov::test::ReadFile(dir_.path() / "terminal");
  const std::string on_terminal_log = tov::test::ReadFile(dir_.path() / "TOVagent.log");
  fs::rename(dir_.path() / "TOVagent.log", dir_.path() / "terminal.log");

  ASSERT_EQ(InDir(replay + " >stdout 2>stderr"), 0);
  EXPECT_EQ(tov::test::ReadFile(dir_.path() / "stderr"), "") << "a file gets no progress line";
  EXPECT_EQ(tov::test::ReadFile(dir_.path() / "TOVagent.log"), on_terminal_log);
  EXPECT_FALSE(on_terminal_log.empty());

  static const std::regex progress(R"(\rtovreplay: \d+ % read, \d+ frames/s, \d+ records written, \d+:\d\d left)");
  EXPECT_TRUE(std::regex_search(terminal, progress)) << terminal;
  EXPECT_TRUE(terminal.ends_with("\r")) << terminal;
  EXPECT_EQ(Drawn(terminal).find_first_not_of(' '), std::string::npos) << "left on the terminal: " << Drawn(terminal);
}

}  // namespace

}  // namespace tov
