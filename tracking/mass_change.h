// Mass-change alerts: a session that deletes, renames or writes more files
// within a minute than `[Alert] ChangesPerMinute` allows (ransomware, a
// runaway script, a user emptying a share) is said at once, while the
// ordinary file-level records go on as ever.
//
// What counts is decided where the file-level records are: each record of
// kind Delete, Rename, Write or New (a new file is a write) is one change,
// except a request the server refused (it changed nothing) and a Rename
// joined to the Delete record just before it (that Delete already counted
// the same move). The minute is one of capture time, so a replay alerts
// where the live agent did.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tov {

// The changes of each session over a sliding minute, in one-second steps.
// A session's count is the changes of its last 60 capture seconds (the
// current one included); memory per session is fixed, and a session is
// forgotten when it ends or, when room is needed, once its minute is empty.
//
// One alert per crossing: the change that takes a session above the line
// crosses it; while the session stays above, no other change does. Once
// its count is back at or under the line the alert is over, and a later
// change that takes it above the line again crosses it again.
class MassChangeCounter {
 public:
  static constexpr std::int64_t kWindowSeconds = 60;
  // Sessions counted at once; past that a new session takes the room of
  // one whose minute is empty, and is not counted when there is none.
  static constexpr std::size_t kMaxSessions = 16384;

  enum class Outcome : std::uint8_t {
    Under,    // at or under the line (or counting is off)
    Crossed,  // this change took the session above the line: alert
    Above,    // above the line since an earlier change
  };

  // `line`: changes per minute allowed; 0 counts nothing.
  explicit MassChangeCounter(std::uint32_t line = 0) : line_(line) {}

  std::uint32_t line() const { return line_; }

  // One change of `session` at capture second `now`. A change whose second
  // is older than the session's newest counts in the newest.
  Outcome Count(std::uint64_t session, std::int64_t now);

  // The session's changes in the minute that ends at `now`.
  std::uint32_t ChangesOf(std::uint64_t session, std::int64_t now) const;
  bool Alerting(std::uint64_t session) const;

  // Ends the alerts of sessions whose count is back at or under the line by
  // `now`, for sessions that have gone quiet since they crossed it.
  void Tick(std::int64_t now);

  // The session ended: nothing of it is kept.
  void Forget(std::uint64_t session);
  void Clear();
  std::size_t SessionsKept() const { return windows_.size(); }

 private:
  struct Window {
    std::array<std::uint32_t, kWindowSeconds> per_second{};
    std::int64_t newest = 0;  // capture second of the newest change
    std::uint32_t total = 0;  // sum of per_second
    bool alerting = false;
  };

  static void Advance(Window& w, std::int64_t now);
  // The window of a session new to the counter; nullptr when there is no room.
  Window* Take(std::uint64_t session, std::int64_t now);

  std::uint32_t line_;
  std::unordered_map<std::uint64_t, Window> windows_;
  std::vector<std::uint64_t> alerting_;  // sessions whose alert lasts, few
};

// Who a session is, as the record that crossed the line names it (UTF-8).
struct AlertingSession {
  std::uint64_t session_id = 0;
  std::string user;
  std::string client_ip;
  std::string client_name;
  std::string server_ip;
  std::string share;       // the share's name; empty when not known
  std::string share_path;  // its local folder, or its network path
  std::uint32_t changes = 0;  // in the sliding minute (at the crossing, for an alert)
};

// An alert as the command is told it.
struct MassChangeAlert {
  AlertingSession session;
  std::int64_t time_sec = 0;  // capture time of the change that crossed
  std::int32_t time_usec = 0;
  std::uint32_t changes_per_minute = 0;
};

// Runs the alert's command off the decision thread; the decision only
// hands it over, it never waits for a program.
class AlertStarter {
 public:
  virtual ~AlertStarter() = default;
  virtual void Start(const MassChangeAlert& alert) = 0;
};

// The run's mass-change watch: the counter, who each alerting session is
// (for the metrics), and what an alert does.
class MassChanges {
 public:
  void SetLine(std::uint32_t changes_per_minute) { counter_ = MassChangeCounter(changes_per_minute); }
  void SetStarter(AlertStarter* starter) { starter_ = starter; }
  bool On() const { return counter_.line() > 0; }

  // One counted change of `who`'s session at the capture time given. On a
  // crossing: one Warn line in the error log, an Alert record in the JSON
  // log, and the starter told. `who` is built only then.
  template <typename Who>
  void Count(std::uint64_t session, std::int64_t sec, std::int32_t usec, Who&& who) {
    const auto outcome = counter_.Count(session, sec);
    now_ = std::max(now_, sec);
    if (outcome != MassChangeCounter::Outcome::Crossed) return;
    AlertingSession named = who();
    named.session_id = session;
    named.changes = counter_.ChangesOf(session, sec);
    Alert(std::move(named), sec, usec);
  }

  void Tick(std::int64_t now);
  void Forget(std::uint64_t session);
  void Clear();

  std::uint64_t AlertsRaised() const { return alerts_; }
  // The sessions whose alert lasts, with their count now.
  std::vector<AlertingSession> Alerting() const;
  const MassChangeCounter& counter() const { return counter_; }

 private:
  void Alert(AlertingSession named, std::int64_t sec, std::int32_t usec);
  void DropEnded();

  MassChangeCounter counter_;
  AlertStarter* starter_ = nullptr;
  std::uint64_t alerts_ = 0;
  std::int64_t now_ = 0;  // newest capture second seen
  std::unordered_map<std::uint64_t, AlertingSession> named_;  // of sessions alerting
};

}  // namespace tov
