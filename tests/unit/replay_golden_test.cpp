// A real smbclient session, recorded against a private smbd, replayed through
// tovreplay with a state timeline: the data log must match the expected
// records byte for byte. The share's folder is recreated with fixed times,
// so the access kinds do not depend on when the test runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(TOV_SOURCE_DIR) + "/tests/fixtures";

// 2024-03-01 09:30:00 UTC, long before the recording.
constexpr time_t kOldTime = 1709285400;

void SetTimes(const fs::path& p) {
  const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class ReplayGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(TOV_REPLAY_BIN, dir_.path() / "tovreplay");
    // What the share held when the session began and after it ended: the
    // files the session created and removed are gone by replay time.
    fs::create_directories(share_ / "sub");
    tovtest::WriteFile(share_ / "old.txt", "an old file\n");
    tovtest::WriteFile(share_ / "sub" / "inner.txt", "inner\n");
    for (const fs::path& p : {share_ / "old.txt", share_ / "sub" / "inner.txt", share_ / "sub", share_}) SetTimes(p);
  }

  // Session and share-root open of the recorded client, as smbstatus showed them.
  void WriteState() {
    tovtest::WriteFile(dir_.path() / "state.json",
                       R"({"sessions": [{"SessionId": "3437192710", "ClientComputerName": "10.231.7.2",)"
                       R"( "ClientUserName": "tovuser1", "Dialect": "3.1.1", "SecondsIdle": 0, "SecondsExists": 12}],)"
                       R"( "open_files": [{"FileId": 1, "SessionId": "3437192710", "Path": ")" +
                           share_.string() +
                           R"(/", "ShareRelativePath": "", "ClientComputerName": "10.231.7.2",)"
                           R"( "ClientUserName": "tovuser1"}]})");
  }

  int Replay(const std::string& capture) {
    const std::string command = "cd '" + dir_.str() + "' && ./tovreplay --state state.json '" + kFixtures + "/" +
                                capture + "' 10.231.7.1 >stdout 2>stderr";
    return std::system(command.c_str());
  }

  tovtest::TempDir dir_;
  const fs::path share_ = dir_.path() / "share";
};

TEST_F(ReplayGoldenTest, SmbclientSessionGivesTheExpectedRecords) {
  WriteState();
  ASSERT_EQ(Replay("smb_session.pcap"), 0) << tovtest::ReadFile(dir_.path() / "stderr");
  const std::string expected = std::regex_replace(tovtest::ReadFile(kFixtures + "/smb_session.expected.log"),
                                                  std::regex("@SHARE@"), share_.string());
  EXPECT_EQ(tovtest::ReadFile(dir_.path() / "TOVagent.log"), expected);
  // Nothing went wrong: the error log holds the run's summary alone.
  const std::string errors = tovtest::ReadFile(dir_.path() / "TOVagentERR.log");
  EXPECT_TRUE(std::regex_match(errors, std::regex(R"(\[[^\]]+\]\[TOV_AgentRun\]\[\d+\]\[Info\]: frames read 105, SMB2 )"
                                                  R"(frames 102, messages decided 73, records written 9, records lost 0, )"
                                                  R"(frames dropped by the kernel 0 and by the queue 0, [^\r]*\r\n)")))
      << errors;
}

// Without its share-root open the client's share stays a network path, and
// a network path of an unknown server resolves to nothing: the same
// records, every file counted as gone.
TEST_F(ReplayGoldenTest, UnresolvedShareKeepsTheNetworkPath) {
  tovtest::WriteFile(dir_.path() / "state.json",
                     R"({"sessions": [{"SessionId": "3437192710", "ClientComputerName": "10.231.7.2",)"
                     R"( "ClientUserName": "tovuser1"}]})");
  tovtest::WriteFile(dir_.path() / "TOVagent.ini", "[Server]\nSmbStatusPath=/nonexistent/smbstatus\n");
  ASSERT_EQ(Replay("smb_session.pcap"), 0) << tovtest::ReadFile(dir_.path() / "stderr");
  const std::string log = tovtest::ReadFile(dir_.path() / "TOVagent.log");
  EXPECT_NE(log.find(",Delete,\\\\10.231.7.1\\data\\old.txt\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(",Rename,\\\\10.231.7.1\\data\\new.txt >> renamed.txt\r\n"), std::string::npos) << log;
}

}  // namespace
