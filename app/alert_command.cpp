/*
 * Runs an administrator's command for each mass-change alert on a background launcher thread.
 * Start only queues the alert, up to kMaxWaiting; the launcher, woken through wake_, starts at
 * most kMaxRunning children at once, each given the alert as environment entries. It polls the
 * children every kLookEvery, kills any that outlive time_limit_, and logs how each ended.
 * SplitCommand turns the configured text into that argv. Destruction sets stopping_: every waiting
 * command still starts, and running ones get stop_grace_ before they are killed and reaped.
 */
#include "app/alert_command.h"

#include <cstdio>
#include <cstring>

#include "logs/logs.h"
#include "platform/child_process.h"
#include "platform/stop_signals.h"

namespace tov {
namespace {

// How often running commands are looked at; a command is reaped at most
// this long after it ended.
constexpr std::chrono::milliseconds kLookEvery{100};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Appends the quoted part that starts at text[i] (the quote) to `word`;
// the index past its closing quote, or npos when there is none.
std::size_t TakeQuoted(std::string_view text, std::size_t i, std::string& word) {
  // The quote that opened the part also closes it; the other kind is kept as text.
  const char quote = text[i];
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return i + 1;
    // Inside double quotes a backslash escapes only a double quote or another backslash, so "a\"b"
    // gives a"b; any other backslash, and everything inside single quotes, is kept as it is.
    if (quote == '"' && c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      word += text[++i];
      continue;
    }
    word += c;
  }
  return std::string_view::npos;
}

// Control bytes become '?', so a user or share name holding a newline still fits on one
// environment line.
std::string Printable(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string Entry(const char* name, std::string_view value) { return std::string(name) + "=" + Printable(value); }

unsigned long long Ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// Real time, whatever clock the decisions are given: a command runs for as
// long as it really runs.
std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// A killed command is reported with how long it had run when killed, whatever its exit status; a
// clean exit is Info, any other end is Warn.
void SayEnd(const platform::ChildRun& run, std::uint64_t session_id, std::optional<std::chrono::milliseconds> killed_at,
            std::chrono::milliseconds time_limit) {
  if (killed_at) {
    TOV_ERR_LOG(Warn, "AlertCommand", "alert command of session %llu still ran after %lld ms: killed\n",
                Ull(session_id), static_cast<long long>(killed_at->count()));
  } else if (run.outcome == platform::ChildRun::Outcome::Exited && run.exit_code == 0) {
    TOV_ERR_LOG(Info, "AlertCommand", "alert command of session %llu exited with status 0\n", Ull(session_id));
  } else {
    TOV_ERR_LOG(Warn, "AlertCommand", "alert command of session %llu %s\n", Ull(session_id),
                platform::DescribeChildRun(run, static_cast<int>(time_limit.count())).c_str());
  }
}

}  // namespace

// Words are split on spaces and tabs, and a quoted part joins the text around it: ab"c d" is the
// one word abc d, and '' is an empty word. Blank text gives no words and no error.
std::optional<std::vector<std::string>> SplitCommand(std::string_view text, std::string& error) {
  std::vector<std::string> words;
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i >= text.size()) break;
    std::string word;
    while (i < text.size() && !IsBlank(text[i])) {
      if (text[i] == '\'' || text[i] == '"') {
        const char quote = text[i];
        i = TakeQuoted(text, i, word);
        if (i == std::string_view::npos) {
          error = std::string("a ") + quote + " has no closing " + quote;
          return std::nullopt;
        }
      } else {
        word += text[i++];
      }
    }
    // Reached only once the word's last character is taken, so a word never holds a blank outside
    // quotes.
    words.push_back(std::move(word));
  }
  // No search along PATH: the agent runs as root, and the program run must
  // be the one the administrator named.
  if (!words.empty() && !words.front().starts_with('/')) {
    error = "the program " + words.front() + " is not an absolute path";
    return std::nullopt;
  }
  return words;
}

std::vector<std::string> AlertEnvironment(const MassChangeAlert& alert) {
  const AlertingSession& s = alert.session;
  char time[48];
  // Seconds and zero-padded microseconds: 12 s and 5 us give "12.000005".
  std::snprintf(time, sizeof time, "%lld.%06d", static_cast<long long>(alert.time_sec), alert.time_usec);
  return {Entry("TOV_ALERT_TIME", time),
          Entry("TOV_ALERT_SESSION_ID", std::to_string(s.session_id)),
          Entry("TOV_ALERT_USER", s.user),
          Entry("TOV_ALERT_CLIENT_IP", s.client_ip),
          Entry("TOV_ALERT_CLIENT_NAME", s.client_name),
          Entry("TOV_ALERT_SERVER_IP", s.server_ip),
          Entry("TOV_ALERT_SHARE", s.share),
          Entry("TOV_ALERT_SHARE_PATH", s.share_path),
          Entry("TOV_ALERT_CHANGES", std::to_string(s.changes)),
          Entry("TOV_ALERT_WINDOW_SECONDS", std::to_string(MassChangeCounter::kWindowSeconds)),
          Entry("TOV_ALERT_CHANGES_PER_MINUTE", std::to_string(alert.changes_per_minute))};
}

AlertCommand::AlertCommand(std::vector<std::string> argv, std::chrono::milliseconds time_limit,
                           std::chrono::milliseconds stop_grace)
    : argv_(std::move(argv)), time_limit_(time_limit), stop_grace_(stop_grace) {
  // The launcher blocks the stop signals, so they are handled by the watcher thread rather than
  // interrupting this one.
  launcher_ = std::thread([this] {
    platform::BlockStopSignalsInThisThread();
    Work();
  });
}

// Setting stopping_ under the lock before the notify means the launcher cannot miss it between its
// predicate check and its wait.
AlertCommand::~AlertCommand() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  launcher_.join();
}

// Called from the decision stage, it never waits for a command: a full queue drops the alert,
// logged after the lock is released.
void AlertCommand::Start(const MassChangeAlert& alert) {
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back(alert);
      wake_.notify_one();
      return;
    }
  }
  TOV_ERR_LOG(Warn, "AlertCommand", "alert command of session %llu not run: %zu commands wait already\n",
              Ull(alert.session.session_id), kMaxWaiting);
}

void AlertCommand::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Past the stop every waiting command still starts: its alert was raised.
    while (!waiting_.empty() && (running_.size() < kMaxRunning || stopping_)) {
      const MassChangeAlert alert = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      Launch(alert);
      lock.lock();
    }
    if (stopping_) break;
    lock.unlock();
    LookAtRunning();
    lock.lock();
    const auto more = [this] { return stopping_ || (!waiting_.empty() && running_.size() < kMaxRunning); };
    // With nothing running there is nothing to poll, so the wait has no timeout; otherwise it
    // wakes every kLookEvery to reap and time out children.
    if (running_.empty()) {
      wake_.wait(lock, more);
    } else {
      wake_.wait_for(lock, kLookEvery, more);
    }
  }
  lock.unlock();
  FinishRunning();
}

void AlertCommand::Launch(const MassChangeAlert& alert) {
  const platform::StartedChild child = platform::StartChild(argv_, AlertEnvironment(alert));
  if (child.error_number != 0) {
    TOV_ERR_LOG(Warn, "AlertCommand", "alert command of session %llu could not be started: %s [%s]\n",
                Ull(alert.session.session_id), std::strerror(child.error_number), argv_.front().c_str());
    return;
  }
  TOV_TRACE(1, "alert command of session %llu started, pid %d\n", Ull(alert.session.session_id), child.pid);
  // killed_at stays empty until Kill; LookAtRunning kills a command only once.
  running_.push_back({child.pid, alert.session.session_id, Now(), std::nullopt});
}

void AlertCommand::LookAtRunning() {
  // Ended children are logged and removed; a killed one stays in running_ until it is reaped here.
  std::erase_if(running_, [&](Running& r) {
    if (const auto ended = platform::EndedChild(r.pid)) {
      SayEnd(*ended, r.session_id, r.killed_at, time_limit_);
      return true;
    }
    if (!r.killed_at && Now() - r.started >= time_limit_) Kill(r);
    return false;
  });
}

void AlertCommand::Kill(Running& r) {
  platform::KillChild(r.pid);
  r.killed_at = std::chrono::duration_cast<std::chrono::milliseconds>(Now() - r.started);
}

void AlertCommand::FinishRunning() {
  const auto give_up = Now() + stop_grace_;
  // Children get stop_grace_ to end on their own, polled every tenth of kLookEvery.
  while (!running_.empty() && Now() < give_up) {
    LookAtRunning();
    if (!running_.empty()) std::this_thread::sleep_for(kLookEvery / 10);
  }
  // Children already killed for their time limit are not killed again.
  for (Running& r : running_) {
    if (!r.killed_at) Kill(r);
  }
  // A killed process group ends at once; its leader is reaped here.
  while (!running_.empty()) {
    LookAtRunning();
    if (!running_.empty()) std::this_thread::sleep_for(kLookEvery / 10);
  }
}

}  // namespace tov
