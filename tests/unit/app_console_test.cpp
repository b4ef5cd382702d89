// The operator's dialogue with the real binary, driven through standard input.
#include <gtest/gtest.h>

#include <regex>
#include <ostream>
#include <string>

#include "tests/unit/app_agent_process.h"

namespace tov {

namespace {

using namespace tov::test;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Dialogue {
  const char* name;
  std::string input;
  std::string expected_out;
  int expected_status;
};

// Test names say which case failed; no byte dump of the case.
void PrintTo(const Dialogue& c, std::ostream* os) { *os << c.name; }

class MenuDialogue : public ::testing::TestWithParam<Dialogue> {};

TEST_P(MenuDialogue, ShowsExactlyThisAndEndsWithThisStatus) {
  TempDir dir;
  const AgentRun run = RunAgent(dir.path(), GetParam().input);
  EXPECT_EQ(run.out, GetParam().expected_out);
  EXPECT_EQ(run.status, GetParam().expected_status);
}

const std::string kEndOfInput = "\nINFO : End of input, exit the application.\n\n";
const std::string kSelectDeviceFirst = "\nERROR : Select the device setup menu.\n\n";

INSTANTIATE_TEST_SUITE_P(
    Choices, MenuDialogue,
    ::testing::Values(
        // Exit waits for the key (the empty line) and ends with -1.
        Dialogue{"Exit", "5\n\n", kStartLine + kMenu + kExit, 255},
        // At the end of input the key wait returns at once.
        Dialogue{"ExitWithoutKey", "5\n", kStartLine + kMenu + kExit, 255},
        Dialogue{"StartBeforeDeviceSetup", "4\n5\n", kStartLine + kMenu + kSelectDeviceFirst + kMenu + kExit, 255},
        Dialogue{"UnknownNumbers", "0\n6\n-3\n99999999999\n5\n", kStartLine + Repeat(kMenu + "\n", 4) + kMenu + kExit,
                 255},
        // A non-number is an unknown choice: it never repeats the choice
        // before it (here the 4 with its error text).
        Dialogue{"NotANumber", "4\nabc\n\n  \n5\n",
                 kStartLine + kMenu + kSelectDeviceFirst + Repeat(kMenu + "\n", 3) + kMenu + kExit, 255},
        // The number a line starts with counts; the rest of the line is no
        // second entry.
        Dialogue{"NumberThenText", "  4 then 5\n5\n", kStartLine + kMenu + kSelectDeviceFirst + kMenu + kExit, 255},
        Dialogue{"NoInputAtAll", "", kStartLine + kMenu + kEndOfInput, 255},
        Dialogue{"InputEndsInTheMenu", "0\n4\n", kStartLine + kMenu + "\n" + kMenu + kSelectDeviceFirst + kMenu + kEndOfInput,
                 255},
        Dialogue{"LastLineWithoutLineEnd", "6\n5", kStartLine + kMenu + "\n" + kMenu + kExit, 255}),
    [](const auto& info) { return std::string(info.param.name); });

// The start lines go to the error log in the working folder, each with its
// time stamp and prefix, before the settings could move the logs.
TEST(StartLines, ReachTheErrorLogInTheWorkingFolder) {
  TempDir exe_dir;
  TempDir cwd;
  const AgentRun run = RunAgent(exe_dir.path(), "5\n\n", cwd.path());
  ASSERT_EQ(run.status, 255);
  const std::string stamp = R"(\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\])";
  const std::regex expected(stamp + R"(\[main\]\[\d+\]\[Info\]: ------------ Start TOVagent:  ------------\r\n)" +
                            stamp + R"(\[main\]\[\d+\]\[Info\]: Start pcap_findalldevs Load: \r\n)");
  EXPECT_TRUE(std::regex_match(ReadFile(cwd.path() / "TOVagentERR.log"), expected))
      << ReadFile(cwd.path() / "TOVagentERR.log");
  EXPECT_FALSE(fs::exists(exe_dir.path() / "TOVagentERR.log"));
}

TEST(StartLines, EndOfInputIsLoggedAsWell) {
  TempDir dir;
  ASSERT_EQ(RunAgent(dir.path(), "").status, 255);
  EXPECT_NE(ReadFile(dir.path() / "TOVagentERR.log").find("[Info]: End of input, exit the application.\r\n"),
            std::string::npos);
}

// Choice 3 switches automatic start on: the next pass takes choice 1 by
// itself and echoes it. What device setup then does is its own business.
TEST(AutoRun, ChoiceThreeMakesTheNextPassRunDeviceSetup) {
  TempDir dir;
  const AgentRun run = RunAgent(dir.path(), "3\n");
  EXPECT_EQ(run.out.substr(0, (kStartLine + kMenu + "\nINFO : AutoRun ON\n" + kMenu + "1\n\n").size()),
            kStartLine + kMenu + "\nINFO : AutoRun ON\n" + kMenu + "1\n\n");
  EXPECT_NE(ReadFile(dir.path() / "TOVagentERR.log").find("[Info]: AutoRun ON\r\n"), std::string::npos);
}

TEST(AutoRun, OneInTheSettingsFileChoosesDeviceSetupWithoutInput) {
  TempDir dir;
  WriteFile(dir.path() / "TOVagent.ini", "[Option]\nAutoRun=1\n");
  const AgentRun run = RunAgent(dir.path(), "5\n\n");
  const std::string expected = kStartLine + kMenu + "1\n\n";
  EXPECT_EQ(run.out.substr(0, expected.size()), expected);
  EXPECT_EQ(run.out.find("INFO : exit the application."), std::string::npos);
}

// Only 1 exactly means on.
TEST(AutoRun, AnyOtherValueIsManual) {
  for (const char* value : {"2", "5", "-1", "x1"}) {
    TempDir dir;
    WriteFile(dir.path() / "TOVagent.ini", std::string("[Option]\nAutoRun=") + value + "\n");
    const AgentRun run = RunAgent(dir.path(), "5\n");
    EXPECT_EQ(run.out, kStartLine + kMenu + kExit) << value;
  }
}

}  // namespace

}  // namespace tov
