// Mass-change alerts: the sliding-minute counter per session (one alert per
// crossing, a new one only after falling back), which file-level records
// count, and what an alert writes and hands to its command.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logs/alert_record.h"
#include "logs/logs.h"
#include "server/file_probe.h"
#include "smb2/status.h"
#include "support/log_files.h"
#include "support/temp_dir.h"
#include "tracking/file_change.h"
#include "tracking/mass_change.h"
#include "tracking/run_state.h"

namespace tov {

namespace {

using tov::MassChangeCounter;
using Outcome = MassChangeCounter::Outcome;

// Every time in this file is an offset from this base. It is the same base time the fixture files
// use, so an alert at kT0 + 5 writes a JSON time on 2023-11-14.
constexpr std::int64_t kT0 = 1700000000;
// Two session ids. kA is the one the alert test expects to see printed as "Session 11" and as "11"
// in the JSON record.
constexpr std::uint64_t kA = 11, kB = 22;

// One step of a case: `n` changes of a session at one second, and what the
// last of them gives; or a session's end, or a tick of the clock.
struct Step {
  // Count makes `n` calls at one second. Forget ends `session`. Tick moves the clock to `second`.
  // The Forget and Tick steps use only `session` and `second`.
  enum Op { Count, Forget, Tick } op;
  std::uint64_t session = kA;
  std::int64_t second = 0;  // after kT0
  int n = 1;
  // The outcome expected from the n-th call, not from each call.
  Outcome last = Outcome::Under;
  int crossings = 0;  // among the n
};

// Arguments go in this order: count, second, expected last outcome, crossings, session. That order
// lets most cases leave out the session and use kA.
Step Changes(int n, std::int64_t second, Outcome last, int crossings = 0, std::uint64_t session = kA) {
  return {Step::Count, session, second, n, last, crossings};
}

// One parameterised case. `line` is the threshold handed to the counter. `sessions_kept_at_end` is
// compared with SessionsKept() after the last step.
struct Case {
  const char* name;
  std::uint32_t line;
  std::vector<Step> steps;
  std::size_t sessions_kept_at_end;
};

const Case kCases[] = {
    {"under the line", 3, {Changes(3, 0, Outcome::Under)}, 1},
    {"the change past the line crosses it", 3, {Changes(3, 0, Outcome::Under), Changes(1, 1, Outcome::Crossed, 1)}, 1},
    {"changes spread over 60 seconds are one minute", 3,
     {Changes(1, 0, Outcome::Under), Changes(1, 20, Outcome::Under), Changes(1, 40, Outcome::Under),
      Changes(1, 59, Outcome::Crossed, 1)},
     1},
    {"a change 60 seconds old has left the minute", 3,
     {Changes(1, 0, Outcome::Under), Changes(1, 20, Outcome::Under), Changes(1, 40, Outcome::Under),
      Changes(1, 60, Outcome::Under)},
     1},
    {"staying above gives no second alert", 3,
     {Changes(4, 0, Outcome::Crossed, 1), Changes(50, 30, Outcome::Above), Changes(1, 59, Outcome::Above)},
     1},
    {"back under the line, the next crossing alerts again", 3,
     {Changes(4, 0, Outcome::Crossed, 1), Changes(1, 61, Outcome::Under), Changes(3, 61, Outcome::Crossed, 1)},
     1},
    {"falling only to the line ends the alert", 3,
     // At second 30 the first four have not left; at 60 the minute holds
     // 3 (the line): over, and the fourth change of it crosses again.
     {Changes(4, 0, Outcome::Crossed, 1), Changes(3, 30, Outcome::Above), Changes(1, 60, Outcome::Crossed, 1)},
     1},
    {"a quiet session's alert ends with the clock", 3,
     {Changes(4, 0, Outcome::Crossed, 1), {Step::Tick, kA, 60}, Changes(4, 90, Outcome::Crossed, 1)},
     1},
    {"sessions are counted apart", 3,
     {Changes(3, 0, Outcome::Under, 0, kA), Changes(3, 0, Outcome::Under, 0, kB), Changes(1, 1, Outcome::Crossed, 1, kA),
      Changes(1, 1, Outcome::Crossed, 1, kB)},
     2},
    {"a session's end frees it and its count", 3,
     {Changes(4, 0, Outcome::Crossed, 1), {Step::Forget, kA}, Changes(3, 1, Outcome::Under),
      Changes(1, 1, Outcome::Crossed, 1)},
     1},
    {"an ended session keeps nothing", 3, {Changes(2, 0, Outcome::Under), {Step::Forget, kA}}, 0},
    {"a late change counts in the newest second", 3,
     {Changes(3, 10, Outcome::Under), Changes(1, 0, Outcome::Crossed, 1)},
     1},
    {"a long silence starts from nothing", 3, {Changes(3, 0, Outcome::Under), Changes(3, 3600, Outcome::Under)}, 1},
    {"0 is off: nothing counted, nothing kept", 0, {Changes(100000, 0, Outcome::Under)}, 0},
    {"line 1: the second change crosses", 1, {Changes(1, 0, Outcome::Under), Changes(1, 0, Outcome::Crossed, 1)}, 1},
};

class CounterCases : public testing::TestWithParam<Case> {};

// Each step is checked under its own SCOPED_TRACE, so a failure names the step index. SessionsKept
// is checked only once, after every step has run.
TEST_P(CounterCases, OneAlertPerCrossing) {
  const Case& c = GetParam();
  MassChangeCounter counter(c.line);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Step::Forget:
        counter.Forget(s.session);
        // Forgetting a session must drop its alert and its count together, whatever the count was
        // before.
        EXPECT_FALSE(counter.Alerting(s.session));
        EXPECT_EQ(counter.ChangesOf(s.session, kT0 + s.second), 0u);
        continue;
      case Step::Tick:
        counter.Tick(kT0 + s.second);
        // In the Tick case, the tick at second 60 leaves the minute of changes made at second 0
        // empty, so the alert must already be over.
        EXPECT_FALSE(counter.Alerting(s.session));
        continue;
      case Step::Count:
        break;
    }
    // Every outcome of the batch is tallied, so an extra Crossed in the middle of a batch fails
    // even when the last outcome matches.
    int crossings = 0;
    Outcome last = Outcome::Under;
    for (int k = 0; k < s.n; ++k) {
      last = counter.Count(s.session, kT0 + s.second);
      crossings += last == Outcome::Crossed;
    }
    EXPECT_EQ(last, s.last);
    EXPECT_EQ(crossings, s.crossings);
    // Above also counts as alerting. Only Under means the session has no alert running.
    EXPECT_EQ(counter.Alerting(s.session), last != Outcome::Under);
  }
  EXPECT_EQ(counter.SessionsKept(), c.sessions_kept_at_end);
}

INSTANTIATE_TEST_SUITE_P(MassChange, CounterCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return name;
                         });

// A line of 1000 is never reached, so the test observes pure window counts without any alert
// logic.
TEST(MassChange, CountsTheSlidingMinuteToTheSecond) {
  MassChangeCounter counter(1000);
  for (std::int64_t s = 0; s < 120; ++s) counter.Count(kA, kT0 + s);  // one a second
  EXPECT_EQ(counter.ChangesOf(kA, kT0 + 119), 60u);
  // The window ending at 150 starts at 91. Seconds 91 through 119 hold one change each, which
  // makes 29.
  EXPECT_EQ(counter.ChangesOf(kA, kT0 + 150), 29u);  // seconds 91..119 still in the minute ending at 150
  EXPECT_EQ(counter.ChangesOf(kA, kT0 + 179), 0u);
}

// Sessions that never end (a replay without listings) must not hold memory
// for ever: their empty minutes make room for new sessions.
TEST(MassChange, SessionsThatNeverEndAreBoundedByTheirEmptyMinutes) {
  MassChangeCounter counter(5);
  // Every slot holds a session whose only change is at kT0.
  for (std::uint64_t s = 0; s < MassChangeCounter::kMaxSessions; ++s) counter.Count(s, kT0);
  EXPECT_EQ(counter.SessionsKept(), MassChangeCounter::kMaxSessions);
  // Within the minute there is no room: the new session is not counted.
  EXPECT_EQ(counter.Count(999999, kT0 + 30), Outcome::Under);
  // The refused session leaves no trace, so a later count for it starts from zero.
  EXPECT_EQ(counter.ChangesOf(999999, kT0 + 30), 0u);
  // A minute later every old one is empty and gives way.
  for (int k = 0; k < 6; ++k) counter.Count(999999, kT0 + 60);
  EXPECT_TRUE(counter.Alerting(999999));
  EXPECT_EQ(counter.SessionsKept(), 1u);
}

// ---- which records count

struct KindCase {
  std::int32_t kind;
  bool joined_rename;
  // Leaving this empty leaves the packet's Answer at its default. A write with no answer seen
  // still counts.
  std::optional<std::uint32_t> status;  // the server's answer; none: not seen
  bool counted;
};

TEST(MassChange, DeletesRenamesWritesAndNewFilesCountRefusedAndJoinedDoNot) {
  const KindCase cases[] = {
      {kKindDelete, false, tov::smb2::kStatusSuccess, true},
      {kKindRename, false, tov::smb2::kStatusSuccess, true},
      {kKindWrite, false, std::nullopt, true},
      {kKindNew, false, tov::smb2::kStatusSuccess, true},
      {kKindRename, true, tov::smb2::kStatusSuccess, false},  // its Delete counted the move
      {kKindDelete, false, tov::smb2::kStatusObjectNameNotFound, false},  // a probe: nothing changed
      {kKindNew, false, tov::smb2::kStatusAccessDenied, false},
      {kKindView, false, tov::smb2::kStatusSuccess, false},
      {kKindOpen, false, tov::smb2::kStatusSuccess, false},
      {kKindNotFind, false, tov::smb2::kStatusSuccess, false},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind) + (c.joined_rename ? " joined" : "") + " status " +
                 (c.status ? std::to_string(*c.status) : "none"));
    RunState run;
    run.MassChanges.SetLine(1000);
    AccessEntry entry{};
    entry.SessionId = kA;
    PacketInfo pkt{};
    pkt.PacketTime = kT0;
    if (c.status) pkt.Answer = tov::smb2::Answer{*c.status, std::nullopt};
    tov::CountFileChange(run, entry, c.kind, c.joined_rename, pkt);
    // A counted record adds exactly one change. Any other record adds none.
    EXPECT_EQ(run.MassChanges.counter().ChangesOf(kA, kT0), c.counted ? 1u : 0u);
  }
}

// ---- what an alert does

class RecordingStarter final : public tov::AlertStarter {
 public:
  // Records each alert instead of running a command, so the test can check how many starts there
  // were and what each carried.
  void Start(const tov::MassChangeAlert& alert) override { started.push_back(alert); }
  std::vector<tov::MassChangeAlert> started;
};

class AlertOutput : public testing::Test {
 protected:
  // The JSON log is pointed at a file in this fixture's temp folder. dir_ is a member, so it
  // already exists when this body runs. The destructor clears the path again after each test.
  AlertOutput() { std::snprintf(logs::JsonLogPath, sizeof logs::JsonLogPath, "%s", dir_.File("records.json").c_str()); }
  ~AlertOutput() override { logs::JsonLogPath[0] = '\0'; }

  // One JSON object is parsed per newline-ended line. Text after the last newline is not parsed.
  std::vector<nlohmann::json> JsonLines() const {
    std::vector<nlohmann::json> lines;
    const std::string text = tov::test::ReadFile(dir_.File("records.json"));
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(nlohmann::json::parse(text.substr(at, end - at)));
    }
    return lines;
  }

  tov::test::LogFiles logs_;
  tov::test::TempDir dir_;
};

// The client name is empty. The warn line then reads "(name not known)", and the JSON writes "".
tov::AlertingSession Tovuser1() {
  return {.user = "tovuser1", .client_ip = "10.231.7.2", .client_name = "", .server_ip = "10.231.7.1",
          .share = "data", .share_path = "/srv/data"};
}

TEST_F(AlertOutput, ACrossingWritesOneWarnLineOneJsonRecordAndStartsTheCommandOnce) {
  RecordingStarter starter;
  tov::MassChanges changes;
  changes.SetLine(3);
  changes.SetStarter(&starter);
  int asked = 0;
  for (int k = 0; k < 10; ++k) {
    changes.Count(kA, kT0 + 5, 250000, [&] {
      ++asked;
      return Tovuser1();
    });
  }
  EXPECT_EQ(asked, 1) << "who the session is is worked out only at the crossing";
  EXPECT_EQ(changes.AlertsRaised(), 1u);

  ASSERT_EQ(starter.started.size(), 1u);
  const tov::MassChangeAlert& alert = starter.started[0];
  EXPECT_EQ(alert.session.session_id, kA);
  EXPECT_EQ(alert.session.user, "tovuser1");
  EXPECT_EQ(alert.session.changes, 4u);
  EXPECT_EQ(alert.time_sec, kT0 + 5);
  EXPECT_EQ(alert.time_usec, 250000);
  EXPECT_EQ(alert.changes_per_minute, 3u);

  const std::vector<std::string> errors = logs_.ErrorTexts("MassChanges");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "Warn:Session 11 of client 10.231.7.2 (name not known), user tovuser1, share data: 4 deletes, renames and "
            "writes within a minute, more than [Alert] ChangesPerMinute=3");

  const auto lines = JsonLines();
  ASSERT_EQ(lines.size(), 1u);
  const nlohmann::json& r = lines[0];
  EXPECT_EQ(r["record"], "Alert");
  EXPECT_EQ(r["session_id"], "11");
  EXPECT_EQ(r["user"], "tovuser1");
  EXPECT_EQ(r["client_ip"], "10.231.7.2");
  EXPECT_EQ(r["client_name"], "");
  EXPECT_EQ(r["server_ip"], "10.231.7.1");
  EXPECT_EQ(r["share"], "data");
  EXPECT_EQ(r["share_path"], "/srv/data");
  EXPECT_EQ(r["changes"], 4);
  EXPECT_EQ(r["window_seconds"], 60);
  EXPECT_EQ(r["changes_per_minute"], 3);
  EXPECT_TRUE(r["time"].get<std::string>().starts_with("2023-11-14T")) << r["time"];
  EXPECT_TRUE(r["time"].get<std::string>().find(".250000") != std::string::npos) << r["time"];
}

TEST_F(AlertOutput, AnAlertingSessionIsListedWhileItLastsAndGoesWithItsEndOrItsQuiet) {
  tov::MassChanges changes;
  changes.SetLine(2);
  for (int k = 0; k < 3; ++k) changes.Count(kA, kT0, 0, Tovuser1);
  for (int k = 0; k < 3; ++k) changes.Count(kB, kT0, 0, Tovuser1);
  ASSERT_EQ(changes.Alerting().size(), 2u);
  EXPECT_EQ(changes.Alerting()[0].session_id, kA);
  EXPECT_EQ(changes.Alerting()[0].changes, 3u);
  EXPECT_EQ(changes.Alerting()[0].share, "data");

  changes.Forget(kB);
  ASSERT_EQ(changes.Alerting().size(), 1u);
  changes.Tick(kT0 + 59);
  EXPECT_EQ(changes.Alerting().size(), 1u);
  changes.Tick(kT0 + 60);
  EXPECT_TRUE(changes.Alerting().empty());
  EXPECT_EQ(changes.AlertsRaised(), 2u);
}

// The escaped newline and U+2028 keep the record on one line, which JsonLines relies on. The
// largest 64-bit id survives as a string. A share_path is given but no share, and share comes out
// null.
TEST_F(AlertOutput, ClientTextInTheJsonRecordIsEscaped) {
  std::string line;
  const std::u16string user = u"evil\"\n\u2028user";
  tov::logs::AppendAlertJson({.time_sec = kT0, .session_id = 18446744073709551615ull, .user = user,
                              .client_ip = u"10.0.0.2", .share_path = u"\\\\srv\\data\\"},
                             line);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto r = nlohmann::json::parse(line);
  EXPECT_EQ(r["user"], "evil\"\n\u2028user");
  EXPECT_EQ(r["session_id"], "18446744073709551615");
  EXPECT_TRUE(r["share"].is_null());
}

}  // namespace

}  // namespace tov
