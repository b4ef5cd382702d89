// The settings: OptionInfo loaded from TOVagent.ini, the option list that
// writes it back beside the executable, and what happens to long folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>
#include <ostream>
#include <string>

#include "app/options.h"
#include "tests/unit/app_agent_process.h"

namespace tov {

namespace {

using namespace tov::test;

// Loads from a file of the test's own; the globals are put back afterwards.
class OptionRead : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_option_ = OptionInfo;
    saved_level_ = tov::logs::TraceLevel();
    std::memcpy(saved_json_, logs::JsonLogPath, sizeof saved_json_);
    saved_server_ = ServerOption;
    saved_capture_ = CaptureOption;
    std::memcpy(saved_ini_, SettingsFile, sizeof saved_ini_);
    std::memcpy(saved_err_, logs::ErrorLogPath, sizeof saved_err_);
    OptionInfo = AgentOptions{};
    std::snprintf(SettingsFile, sizeof SettingsFile, "%s", (dir_.path() / "TOVagent.ini").c_str());
  }
  void TearDown() override {
    OptionInfo = saved_option_;
    tov::logs::SetTraceLevel(saved_level_);
    std::memcpy(logs::JsonLogPath, saved_json_, sizeof saved_json_);
    ServerOption = saved_server_;
    CaptureOption = saved_capture_;
    std::memcpy(SettingsFile, saved_ini_, sizeof saved_ini_);
    std::memcpy(logs::ErrorLogPath, saved_err_, sizeof saved_err_);
  }
  void Settings(const std::string& text) { WriteFile(dir_.path() / "TOVagent.ini", text); }
  // From here on the error log is written in the test's folder.
  void CatchErrors() { std::snprintf(logs::ErrorLogPath, sizeof logs::ErrorLogPath, "%s", (dir_.path() / "err.log").c_str()); }
  // The error log's lines.
  std::vector<std::string> Errors() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_.path() / "err.log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Without the time stamp and the source line number.
      lines.push_back(std::regex_replace(line.substr(line.find(']') + 1), std::regex("\\]\\[[0-9]+\\]\\["), "][n]["));
    }
    return lines;
  }

  TempDir dir_;

 private:
  AgentOptions saved_option_;
  int saved_level_ = 0;
  char saved_json_[kPathBufSize];
  ServerOptions saved_server_;
  CaptureOptions saved_capture_;
  char saved_ini_[kPathBufSize];
  char saved_err_[kPathBufSize];
};

TEST_F(OptionRead, WithoutAFileEveryKeyTakesItsDefault) {
  OptionInfoRead();
  EXPECT_EQ(OptionInfo.AutoRun, 0);
  EXPECT_EQ(OptionInfo.DBGmode, 2);
  EXPECT_EQ(OptionInfo.DeviceSetNo, 0);
  EXPECT_EQ(OptionInfo.PcapReadTimeout, 1000);
  EXPECT_EQ(OptionInfo.AccessDataCnt, 4096);
  EXPECT_EQ(OptionInfo.SessionSetupCnt, 2048);
  EXPECT_EQ(OptionInfo.SmbOpenFileCnt, 2048);
  EXPECT_STREQ(OptionInfo.DataLogFile, "TOVagent.log");
  EXPECT_STREQ(OptionInfo.ErrorLogFile, "TOVagentERR.log");
  EXPECT_STREQ(OptionInfo.DebugLogFile, "TOVagentDBG.log");
  EXPECT_STREQ(ServerOption.StateFile, "");
  EXPECT_STREQ(ServerOption.SmbStatusPath, "/usr/bin/smbstatus");
  EXPECT_STREQ(ServerOption.SmbConfPath, "");
  EXPECT_STREQ(logs::JsonLogPath, "");
  EXPECT_EQ(tov::logs::TraceLevel(), 2);
}

// A value other than record or skip is said, and records are written: a
// typing error must not silence the data log.
TEST_F(OptionRead, RefusedRequestsIsRecordUnlessSkipIsAsked) {
  CatchErrors();
  const struct {
    const char* settings;
    bool skip;
  } cases[] = {
      {"", false},
      {"[Output]\nRefusedRequests=record\n", false},
      {"[output]\nrefusedrequests = Skip \n", true},
      {"[Output]\nRefusedRequests=drop\n", false},
  };
  for (const auto& c : cases) {
    Settings(c.settings);
    OptionInfoRead();
    EXPECT_EQ(logs::SkipRefusedRequests, c.skip) << c.settings;
  }
  logs::SkipRefusedRequests = false;
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "[main][n][Warn]: RefusedRequests=drop in [Output] is neither record nor skip: record is used"}));
}

TEST_F(OptionRead, DeviceNameComesFromSectionCaptureOnly) {
  CaptureOption = CaptureOptions{};
  Settings("[Option]\nDeviceName=eth9\n");
  OptionInfoRead();
  EXPECT_STREQ(CaptureOption.DeviceName, "");
  Settings("[capture]\ndevicename = br-lan \n");
  OptionInfoRead();
  EXPECT_STREQ(CaptureOption.DeviceName, "br-lan");
}

TEST_F(OptionRead, PresentKeysAreTakenAsTheyAreTheOthersDefault) {
  Settings(
      "[option]\n"
      "dbgmode = 5\n"
      "AccessDataCnt=70000\n"
      "ErrorLogFileFullPath = /var/log/tov/err.log \n"
      "[Server]\n"
      "StateFile=/srv/state.jsonl\n"
      "smbconfpath=/etc/samba/other.conf\n"
      "[Output]\n"
      "jsonlog=/var/log/tov/records.json\n");
  OptionInfo.DeviceSetNo = 3;  // a missing DeviceSetNo keeps what it had
  OptionInfoRead();
  EXPECT_EQ(OptionInfo.DBGmode, 5);
  EXPECT_EQ(OptionInfo.AccessDataCnt, 70000);
  EXPECT_EQ(OptionInfo.SessionSetupCnt, 2048);
  EXPECT_EQ(OptionInfo.SmbOpenFileCnt, 2048);
  EXPECT_EQ(OptionInfo.DeviceSetNo, 3);
  EXPECT_STREQ(OptionInfo.ErrorLogFile, "/var/log/tov/err.log");
  EXPECT_STREQ(OptionInfo.DataLogFile, "TOVagent.log");
  EXPECT_STREQ(ServerOption.StateFile, "/srv/state.jsonl");
  EXPECT_STREQ(ServerOption.SmbStatusPath, "/usr/bin/smbstatus");
  EXPECT_STREQ(ServerOption.SmbConfPath, "/etc/samba/other.conf");
  EXPECT_STREQ(logs::JsonLogPath, "/var/log/tov/records.json");
  EXPECT_EQ(tov::logs::TraceLevel(), 5) << "the logs take the trace level from the settings";
  // The settings never direct the logs themselves.
  EXPECT_STREQ(logs::ErrorLogPath, "TOVagentERR.log");
}

// A path that does not fit is not taken, never cut: a cut SmbStatusPath
// would run another program. 511 bytes still fit.
TEST_F(OptionRead, ATextValueLongerThan511BytesIsRefusedWithOneLine) {
  CatchErrors();
  Settings("[Option]\nDataLogFileFullPath=" + std::string(512, 'd') + "\nDebugLogFileFullPath=" +
           std::string(511, 'g') + "\n[Server]\nSmbStatusPath=/usr/bin/" + std::string(600, 's') + "\n");
  OptionInfoRead();
  EXPECT_STREQ(OptionInfo.DataLogFile, "TOVagent.log");
  EXPECT_EQ(std::string(OptionInfo.DebugLogFile), std::string(511, 'g'));
  EXPECT_STREQ(ServerOption.SmbStatusPath, "/usr/bin/smbstatus");
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "[main][n][Warn]: DataLogFileFullPath in [Option] is longer than 511 bytes: not taken, the "
                          "default is used",
                          "[main][n][Warn]: SmbStatusPath in [Server] is longer than 511 bytes: not taken, the "
                          "default is used"}));
}

// Table sizes outside 1..1,000,000, or not numbers, would leave the tables
// empty or take all memory: one warning each, and the default.
TEST_F(OptionRead, TableSizesAreCheckedEachWithOneWarning) {
  CatchErrors();
  const struct {
    const char* value;
    std::int32_t taken;  // for AccessDataCnt, default 4096
  } cases[] = {{"1", 1},       {"1000000", 1000000}, {"+25", 25},  {"0", 4096},    {"-7", 4096},
               {"1000001", 4096}, {"", 4096},        {"abc", 4096}, {"12abc", 4096}, {"99999999999999999999", 4096}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.path() / "err.log");
    Settings(std::string("[Option]\nAccessDataCnt=") + c.value + "\n");
    OptionInfoRead();
    EXPECT_EQ(OptionInfo.AccessDataCnt, c.taken) << c.value;
    const auto errors = Errors();
    if (c.taken == 4096) {
      ASSERT_EQ(errors.size(), 1u) << c.value;
      EXPECT_EQ(errors[0], std::string("[main][n][Warn]: AccessDataCnt=") + c.value +
                               " is not a number from 1 to 1000000: 4096 is used");
    } else {
      EXPECT_TRUE(errors.empty()) << c.value;
    }
  }
  Settings("[Option]\nSessionSetupCnt=0\nSmbOpenFileCnt=2000000\n");
  OptionInfoRead();
  EXPECT_EQ(OptionInfo.SessionSetupCnt, 2048);
  EXPECT_EQ(OptionInfo.SmbOpenFileCnt, 2048);
}

// A FIFO would hang the start and a link to /dev/zero never end: such a
// settings file is not read, with one line, and the defaults apply.
TEST_F(OptionRead, ASettingsFileThatIsNoRegularFileIsRefusedWithOneLine) {
  CatchErrors();
  const auto ini = dir_.path() / "TOVagent.ini";
  for (int kind = 0; kind < 2; ++kind) {
    std::filesystem::remove(ini);
    std::filesystem::remove(dir_.path() / "err.log");
    if (kind == 0) {
      ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", ini);
    }
    OptionInfoRead();
    EXPECT_EQ(OptionInfo.DBGmode, 2);
    EXPECT_EQ(OptionInfo.AccessDataCnt, 4096);
    EXPECT_EQ(Errors(), std::vector<std::string>{"[main][n][Warn]: Settings file " + ini.string() +
                                                 " is not a regular file: every setting takes its default"});
  }
}

TEST(MakeIniFileName, FormsTheNameBesideTheRunningExecutable) {
  char full[kPathBufSize] = "unchanged";
  ASSERT_EQ(MakeIniFileName("TOVagent.ini", full), 1);
  EXPECT_EQ(std::string(full), (fs::read_symlink("/proc/self/exe").parent_path() / "TOVagent.ini").string());
}

// Choice 2 in a fresh folder: the console shows the full paths beside the
// executable and the file receives all ten keys.
TEST(OptionList, WritesAllTenKeysBesideTheExecutable) {
  TempDir dir;
  const std::string d = dir.str() + "/";
  const AgentRun run = RunAgent(dir.path(), "2\n5\n\n");
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, kStartLine + kMenu + "\n" +
                         "INFO : Tovwatch.ini Path : " + d + "TOVagent.ini\n"
                         "INFO : Option Settings\n"
                         "INFO :  > DataLogFileFullPath  : " + d + "TOVagent.log\n"
                         "INFO :  > ErrorLogFileFullPath : " + d + "TOVagentERR.log\n"
                         "INFO :  > DebugLogFileFullPath : " + d + "TOVagentDBG.log\n"
                         "INFO :  > OptionInfo.AutoRun          = 0\n"
                         "INFO :  > OptionInfo.PCAP_ReadTimeout = 1000\n"
                         "INFO :  > OptionInfo.AccessDataCnt    = 4096\n"
                         "INFO :  > OptionInfo.SessionSetupCnt  = 2048\n"
                         "INFO :  > OptionInfo.SmbOpenFileCnt   = 2048\n"
                         "INFO :  > OptionInfo.DBGmode          = 2\n"
                         "INFO :  > OptionInfo.DeviceSetNo      = 0\n" +
                         kMenu + kExit);
  EXPECT_EQ(ReadFile(dir.path() / "TOVagent.ini"),
            "[Option]\n"
            "DataLogFileFullPath=" + d + "TOVagent.log\n"
            "ErrorLogFileFullPath=" + d + "TOVagentERR.log\n"
            "DebugLogFileFullPath=" + d + "TOVagentDBG.log\n"
            "AutoRun=0\n"
            "PCAP_ReadTimeout=1000\n"
            "AccessDataCnt=4096\n"
            "SessionSetupCnt=2048\n"
            "SmbOpenFileCnt=2048\n"
            "DBGmode=2\n"
            "DeviceSetNo=0\n");
  // Nothing half-written is left beside it.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path().filename() == "tovagent" || entry.path().extension() == ".ini" ||
                entry.path().extension() == ".log")
        << entry.path();
  }
}

TEST(OptionList, KeepsEveryOtherLineOfTheFile) {
  TempDir dir;
  const std::string d = dir.str() + "/";
  WriteFile(dir.path() / "TOVagent.ini",
            "; written by the operator\n"
            "[Server]\n"
            "StateFile=/srv/state.jsonl\n"
            "\n"
            "[option]\n"
            "DataLogFileFullPath = /elsewhere/data.log\n"
            "# the next key is not ours\n"
            "Colour=blue\n"
            "dbgmode=4\n"
            "\n"
            "[Other]\n"
            "AutoRun=1\n");
  const AgentRun run = RunAgent(dir.path(), "2\n5\n");
  EXPECT_NE(run.out.find("INFO :  > OptionInfo.DBGmode          = 4\n"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.path() / "TOVagent.ini"),
            "; written by the operator\n"
            "[Server]\n"
            "StateFile=/srv/state.jsonl\n"
            "\n"
            "[option]\n"
            "DataLogFileFullPath = " + d + "TOVagent.log\n"
            "# the next key is not ours\n"
            "Colour=blue\n"
            "dbgmode=4\n"
            "ErrorLogFileFullPath=" + d + "TOVagentERR.log\n"
            "DebugLogFileFullPath=" + d + "TOVagentDBG.log\n"
            "AutoRun=0\n"
            "PCAP_ReadTimeout=1000\n"
            "AccessDataCnt=4096\n"
            "SessionSetupCnt=2048\n"
            "SmbOpenFileCnt=2048\n"
            "DeviceSetNo=0\n"
            "\n"
            "[Other]\n"
            "AutoRun=1\n");
}

// AutoRun 5 is manual; choice 3 switches it on in memory only, and the file
// keeps what the option list wrote.
TEST(OptionList, AutoRunFiveIsManualAndStaysInTheFile) {
  TempDir dir;
  WriteFile(dir.path() / "TOVagent.ini", "[Option]\nAutoRun=5\n");
  const AgentRun run = RunAgent(dir.path(), "2\n3\n");
  EXPECT_NE(run.out.find("INFO :  > OptionInfo.AutoRun          = 5\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nINFO : AutoRun ON\n" + kMenu + "1\n\n"), std::string::npos);
  EXPECT_NE(ReadFile(dir.path() / "TOVagent.ini").find("\nAutoRun=5\n"), std::string::npos);
}

// Until the option list runs the logs are in the working folder; from the
// next line on they are beside the executable.
TEST(OptionList, MovesTheLogsBesideTheExecutable) {
  TempDir exe_dir;
  TempDir cwd;
  RunAgent(exe_dir.path(), "2\n5\n", cwd.path());
  const std::string before = ReadFile(cwd.path() / "TOVagentERR.log");
  const std::string after = ReadFile(exe_dir.path() / "TOVagentERR.log");
  EXPECT_NE(before.find("[Info]: Tovwatch.ini Path : \r\n"), std::string::npos);
  EXPECT_EQ(before.find("Option Settings"), std::string::npos);
  EXPECT_NE(after.find("[Info]: Option Settings\r\n"), std::string::npos);
}

// A folder of `length` characters (with its final "/") below `base`.
fs::path FolderOfLength(const fs::path& base, std::size_t length) {
  fs::path p = base;
  std::size_t have = base.string().size() + 1;
  while (have < length) {
    const std::size_t remaining = length - have;
    const std::size_t part = remaining - 1 <= 200 ? remaining - 1 : 100;
    p /= std::string(part, 'f');
    have += part + 1;
  }
  fs::create_directories(p);
  return p;
}

struct LongFolder {
  const char* name;
  std::size_t length;  // of the executable's folder, final "/" included
  std::string expected_after_menu;  // what choice 2 shows; "<d>" is the folder
  bool unnamed = false;             // the settings file's own name does not fit
};

const std::string kUnnamed =
    "The settings file beside the executable cannot be named (its folder is unknown or the name would not fit 511 "
    "bytes): every setting takes its default";

// Test names say which case failed; no byte dump of the case.
void PrintTo(const LongFolder& c, std::ostream* os) { *os << c.name; }

class LongFolders : public ::testing::TestWithParam<LongFolder> {};

// The names beside the executable are never cut: a name that would not fit
// 511 characters is not formed, and the option list says so.
TEST_P(LongFolders, OptionListShows) {
  TempDir base;
  const fs::path dir = FolderOfLength(base.path(), GetParam().length);
  ASSERT_EQ(dir.string().size() + 1, GetParam().length);
  std::string expected = GetParam().expected_after_menu;
  for (std::size_t at; (at = expected.find("<d>")) != std::string::npos;) expected.replace(at, 3, dir.string() + "/");
  const AgentRun run = RunAgent(dir, "2\n5\n", base.path());
  // A settings file that cannot be named is said at start, and the
  // defaults still apply.
  const std::string start = kStartLine + (GetParam().unnamed ? "ERROR : " + kUnnamed + "\n" : "");
  EXPECT_EQ(run.out.substr(0, (start + kMenu + "\n" + expected).size()), start + kMenu + "\n" + expected);
  EXPECT_EQ(run.status, 255);
  const std::string errors = ReadFile(base.path() / "TOVagentERR.log");
  EXPECT_EQ(errors.find("[Warn]: " + kUnnamed + "\r\n") != std::string::npos, GetParam().unnamed) << errors;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LongFolders,
    ::testing::Values(
        // Beyond 255 characters a folder is fine as long as the names fit.
        LongFolder{"Folder300", 300, "INFO : Tovwatch.ini Path : <d>TOVagent.ini\nINFO : Option Settings\n"},
        // "TOVagent.ini" still fits, "TOVagentDBG.log" no longer does.
        LongFolder{"Folder499", 499,
                   "INFO : Tovwatch.ini Path : <d>TOVagent.ini\nERROR : TOVagentDBG.log Path : TOVagentDBG.log\n" +
                       kMenu},
        LongFolder{"Folder503", 503, "ERROR : Tovwatch.ini Path : TOVagent.ini\n" + kMenu, true},
        // The executable's own path is longer than 511 characters.
        LongFolder{"Folder600", 600, "ERROR : Tovwatch.ini Path : TOVagent.ini\n" + kMenu, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A command that cannot be run as written is said at start and none is
// run; one that can is kept as it was written, to be split when logging
// starts.
TEST_F(OptionRead, AnAlertCommandThatCannotBeRunIsRefusedWithOneLine) {
  const AlertSettings saved = AlertOption;
  CatchErrors();
  const struct {
    const char* settings;
    const char* command;
  } cases[] = {
      {"", ""},
      {"[Alert]\nCommand=/usr/local/sbin/cut-off --now '$(touch x); ;|'\n", "/usr/local/sbin/cut-off --now '$(touch x); ;|'"},
      {"[Alert]\nCommand=cut-off --now\n", ""},
      {"[Alert]\nCommand=/bin/sh -c 'unclosed\n", ""},
  };
  for (const auto& c : cases) {
    AlertOption = AlertSettings{};
    Settings(c.settings);
    OptionInfoRead();
    EXPECT_STREQ(AlertOption.Command, c.command) << c.settings;
  }
  AlertOption = saved;
  EXPECT_EQ(Errors(), (std::vector<std::string>{
                          "[main][n][Warn]: Command=cut-off --now in [Alert] cannot be run: the program cut-off is not "
                          "an absolute path; no command is run at alerts",
                          "[main][n][Warn]: Command=/bin/sh -c 'unclosed in [Alert] cannot be run: a ' has no closing "
                          "'; no command is run at alerts"}));
}

}  // namespace
}  // namespace tov
