// `[Alert] Command`: the program an administrator has run at each
// mass-change alert (to cut the session off, page someone), started by a
// launcher thread of its own so that no decision ever waits for it.
//
// No shell reads anything the clients chose: the setting is split into
// argv once, at start, and the alert's details (a user name, a share) reach
// the program only as environment variables, TOV_ALERT_*.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tracking/mass_change.h"

namespace tov {

// The words of `text`: blanks (spaces, tabs) separate them; '...' keeps
// everything between the quotes as it is; "..." too, except that the pairs
// \" and \\ stand for " and \. Nothing else is special: no variables, patterns,
// redirections or command separators. Nothing, with `error` set, for an
// unmatched quote or a first word that is not an absolute path; an empty
// list for a text of blanks only.
std::optional<std::vector<std::string>> SplitCommand(std::string_view text, std::string& error);

// The "NAME=value" entries of the alert's details. Control characters in
// a value are written as "?", as in the data log: a value cannot end a
// line of whatever the program writes it to.
std::vector<std::string> AlertEnvironment(const MassChangeAlert& alert);

class AlertCommand final : public AlertStarter {
 public:
  // A command still running after this is killed (with its process group).
  static constexpr std::chrono::milliseconds kTimeLimit{60000};
  // At the end of the run, running commands get this long before they are killed.
  static constexpr std::chrono::milliseconds kStopGrace{5000};
  static constexpr std::size_t kMaxRunning = 8;   // at once; the others wait
  static constexpr std::size_t kMaxWaiting = 64;  // past that an alert's command is not run

  explicit AlertCommand(std::vector<std::string> argv, std::chrono::milliseconds time_limit = kTimeLimit,
                        std::chrono::milliseconds stop_grace = kStopGrace);
  // Starts the commands still waiting, then waits at most the stop grace
  // for those running before it kills them.
  ~AlertCommand() override;
  AlertCommand(const AlertCommand&) = delete;
  AlertCommand& operator=(const AlertCommand&) = delete;

  // Queues the command of `alert` and returns at once.
  void Start(const MassChangeAlert& alert) override;

 private:
  struct Running {
    int pid;
    std::uint64_t session_id;
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::milliseconds> killed_at;  // after its start
  };

  void Work();
  void Launch(const MassChangeAlert& alert);
  // Reaps the commands that ended and kills those past `time_limit_`.
  void LookAtRunning();
  void Kill(Running& r);
  void FinishRunning();

  const std::vector<std::string> argv_;
  const std::chrono::milliseconds time_limit_;
  const std::chrono::milliseconds stop_grace_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MassChangeAlert> waiting_;  // under mutex_
  bool stopping_ = false;                // under mutex_
  std::vector<Running> running_;         // the launcher thread's own
  std::thread launcher_;
};

}  // namespace tov
