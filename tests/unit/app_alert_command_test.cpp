// `[Alert] Command`: the setting split into argv once, no shell between the
// agent and the program, the alert's details in the environment, and a
// command that hangs blocking nobody.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/alert_command.h"
#include "support/log_files.h"
#include "support/temp_dir.h"

namespace tov {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kShellText[] = "$(touch x); ;|";

struct SplitCase {
  const char* text;
  std::vector<std::string> argv;
};

TEST(AlertCommand, SplitsTheSettingIntoWordsWithoutReadingShellSyntax) {
  const SplitCase cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"/usr/bin/smbcontrol smbd kill-client-ip", {"/usr/bin/smbcontrol", "smbd", "kill-client-ip"}},
      {"  /bin/a\tb   c  ", {"/bin/a", "b", "c"}},
      {"/bin/a '$(touch x); ;|'", {"/bin/a", kShellText}},
      {"/bin/a $(touch x); ;|", {"/bin/a", "$(touch", "x);", ";|"}},
      {"/bin/a $HOME `id` *.txt > out", {"/bin/a", "$HOME", "`id`", "*.txt", ">", "out"}},
      {"/bin/sh -c 'exec smbcontrol smbd kill-client-ip \"$TOV_ALERT_CLIENT_IP\"'",
       {"/bin/sh", "-c", "exec smbcontrol smbd kill-client-ip \"$TOV_ALERT_CLIENT_IP\""}},
      {R"(/bin/a "two words" "say \"hi\"" "back\\slash" "\n")", {"/bin/a", "two words", "say \"hi\"", "back\\slash", "\\n"}},
      {R"(/bin/a 'it''s' a"b c"d '' "")", {"/bin/a", "its", "ab cd", "", ""}},
      {R"(/bin/a 'single \' "keeps \ as is")", {"/bin/a", "single \\", "keeps \\ as is"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto argv = tov::SplitCommand(c.text, error);
    ASSERT_TRUE(argv) << error;
    EXPECT_EQ(*argv, c.argv);
  }
}

TEST(AlertCommand, RefusesAnUnmatchedQuoteAndAProgramFoundAlongThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/bin/a 'open", "a ' has no closing '"},
      {"/bin/a \"open \\\"", "a \" has no closing \""},
      {"smbcontrol smbd kill-client-ip", "the program smbcontrol is not an absolute path"},
      {"./alert.sh", "the program ./alert.sh is not an absolute path"},
  };
  for (const auto& [text, why] : cases) {
    std::string error;
    EXPECT_FALSE(tov::SplitCommand(text, error)) << text;
    EXPECT_EQ(error, why) << text;
  }
}

tov::MassChangeAlert SomeAlert(std::uint64_t session = 621769990) {
  return {.session = {.session_id = session,
                      .user = "tovuser1",
                      .client_ip = "10.231.7.2",
                      .client_name = "pc1.example",
                      .server_ip = "10.231.7.1",
                      .share = "data",
                      .share_path = "/srv/data",
                      .changes = 301},
          .time_sec = 1700000000,
          .time_usec = 42,
          .changes_per_minute = 300};
}

TEST(AlertCommand, TheEnvironmentNamesTheAlertAndControlCharactersBecomeQuestionMarks) {
  tov::MassChangeAlert alert = SomeAlert();
  alert.session.user = "line\nbreak\x7f";
  const std::vector<std::string> expected = {
      "TOV_ALERT_TIME=1700000000.000042",  "TOV_ALERT_SESSION_ID=621769990",   "TOV_ALERT_USER=line?break?",
      "TOV_ALERT_CLIENT_IP=10.231.7.2",    "TOV_ALERT_CLIENT_NAME=pc1.example", "TOV_ALERT_SERVER_IP=10.231.7.1",
      "TOV_ALERT_SHARE=data",              "TOV_ALERT_SHARE_PATH=/srv/data",   "TOV_ALERT_CHANGES=301",
      "TOV_ALERT_WINDOW_SECONDS=60",       "TOV_ALERT_CHANGES_PER_MINUTE=300"};
  EXPECT_EQ(tov::AlertEnvironment(alert), expected);
}

// Waits (really) until `path` exists, for at most `limit`.
bool AppearsWithin(const fs::path& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> LinesOf(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(tov::test::ReadFile(path));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Runs in a scratch working folder, so that a shell that did read the
// client's text would leave its `x` where the test looks.
class AlertCommandRun : public testing::Test {
 protected:
  AlertCommandRun() : saved_cwd_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~AlertCommandRun() override { fs::current_path(saved_cwd_); }

  tov::test::LogFiles logs_;
  tov::test::TempDir dir_;
  fs::path saved_cwd_;
};

TEST_F(AlertCommandRun, TheProgramGetsItsWordsAndTheDetailsLiterally) {
  // The administrator's script prints its arguments and the alert's user,
  // each on a line, then a mark that it has finished.
  const std::string out = dir_.File("out");
  std::string error;
  auto argv = tov::SplitCommand(
      "/bin/sh -c 'printf \"%s\\n\" \"$@\" \"$TOV_ALERT_USER\" > \"$0.part\" && mv \"$0.part\" \"$0\"' " + out +
          " '" + kShellText + "' plain",
      error);
  ASSERT_TRUE(argv) << error;
  {
    tov::AlertCommand command(*argv);
    tov::MassChangeAlert alert = SomeAlert();
    alert.session.user = kShellText;
    command.Start(alert);
    ASSERT_TRUE(AppearsWithin(out, 5s));
  }
  EXPECT_EQ(LinesOf(out), (std::vector<std::string>{kShellText, "plain", kShellText}));
  EXPECT_FALSE(fs::exists(dir_.path() / "x")) << "a shell read the client's text";
  EXPECT_EQ(logs_.ErrorTexts("AlertCommand"), (std::vector<std::string>{"Info:alert command of session 621769990 exited with status 0"}));
}

TEST_F(AlertCommandRun, ExitStatusesAndProgramsThatCannotStartAreSaid) {
  {
    tov::AlertCommand fails({"/bin/sh", "-c", "exit 3"});
    fails.Start(SomeAlert(1));
    tov::AlertCommand missing({"/nonexistent/alert"});
    missing.Start(SomeAlert(2));
  }  // each waits for its command's end when it goes
  std::vector<std::string> errors = logs_.ErrorTexts("AlertCommand");
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "Warn:alert command of session 1 exited with status 3",
                        "Warn:alert command of session 2 could not be started: No such file or directory "
                        "[/nonexistent/alert]"}));
}

// A hanging command: Start returns at once, the next alert's command runs
// all the same, and the hanging one is killed at its time limit.
TEST_F(AlertCommandRun, AHangingCommandBlocksNothingAndIsKilledAtItsLimit) {
  const std::string out = dir_.File("out");
  const std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "if [ \"$TOV_ALERT_SESSION_ID\" = 1 ]; then exec sleep 30; fi; touch \"$0\"",
                                         out};
  const auto start = std::chrono::steady_clock::now();
  {
    tov::AlertCommand command(argv, 500ms, 5s);
    command.Start(SomeAlert(1));
    command.Start(SomeAlert(2));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(AppearsWithin(out, 5s)) << "the second command waited for the first";
    std::this_thread::sleep_for(1s);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  std::vector<std::string> errors = logs_.ErrorTexts("AlertCommand");
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Info:alert command of session 2 exited with status 0");
  EXPECT_TRUE(errors[1].starts_with("Warn:alert command of session 1 still ran after ")) << errors[1];
  EXPECT_TRUE(errors[1].ends_with(" ms: killed")) << errors[1];
}

// At the end of the run a command gets the stop grace, then it is killed:
// the agent's stop never waits for a program that does not end.
TEST_F(AlertCommandRun, TheEndOfTheRunWaitsOnlyTheStopGrace) {
  const auto start = std::chrono::steady_clock::now();
  {
    tov::AlertCommand command({"/bin/sleep", "30"}, 60s, 300ms);
    command.Start(SomeAlert(7));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto errors = logs_.ErrorTexts("AlertCommand");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Warn:alert command of session 7 still ran after ")) << errors[0];
}

}  // namespace

}  // namespace tov
