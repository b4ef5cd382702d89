// The live server's sessions and tree connects, kept in memory and
// refreshed in the background, so that no frame waits for a query of its
// own.
//
// The view is a state source over the live one: a session snapshot for a
// frame visits the sessions known at the frame's capture time (see
// SessionTimeline), and so does a lookup of a tree connect; neither queries
// the server itself. A worker thread refreshes the timeline when asked (the
// capture thread asks when the wire shows a change: a new session, a
// logoff, an unknown session id), at most SessionQueriesPerSec times a
// second, and otherwise every SessionRefreshMs.
// Requests made while a refresh is waiting or running are served by one
// refresh. Open-file queries pass through to the live source, on the same
// worker, so that the live source is never asked from two threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "server/session_timeline.h"
#include "server/state_source.h"
#include "server/wire_session_notes.h"
#include "platform/clock.h"

namespace tov {

// [Server] settings of the view.
struct SessionViewSettings {
  std::int32_t SessionRefreshMs = 5000;    // refresh at least this often
  std::int32_t SessionQueriesPerSec = 4;   // and never more often than this
  // How the server names its accounts: its own accounts' domain as clients
  // name it when they sign in, and its guest account.
  AccountNames accounts;
};

using SteadyTime = platform::SteadyTime;

// The shortest time between two queries of the live source of one kind.
std::chrono::milliseconds QueryInterval(const SessionViewSettings& settings);

// When the next refresh is due: at once before the first, after the rate
// limit's interval when one was asked for, else after the refresh period.
SteadyTime NextRefreshDue(std::optional<SteadyTime> last_start, bool requested, const SessionViewSettings& settings);

// Microseconds since the epoch, the base of capture times.
using WallClockMicros = std::function<std::int64_t()>;
std::int64_t SystemWallClockMicros();

class SessionView final : public StateSource, public WireSessionNotes {
 public:
  // Starts the worker, whose first refresh runs at once. `live` must
  // outlive the view.
  SessionView(StateSource& live, SessionViewSettings settings, WallClockMicros wall_clock = SystemWallClockMicros);
  ~SessionView() override;
  SessionView(const SessionView&) = delete;
  SessionView& operator=(const SessionView&) = delete;

  // Sessions and tree connects: the timeline at `t`. Open files: the
  // worker's last listing, never waited for; a listing older than the rate
  // limit's interval asks the worker for a new one, which later callers see.
  void Query(StateQuery query, CaptureTime t, RowVisitor& visitor) override;

  // For the capture thread; neither waits for a query. RequestRefresh
  // returns the time of the request, for AwaitRefreshRequestedBy.
  SteadyTime RequestRefresh();
  bool Knows(std::uint64_t session_id) const;
  // Whether a listing showed the tree connect of the session.
  bool KnowsTree(std::uint64_t session_id, std::uint32_t tree_id) const;

  // For the decision thread: waits until a refresh that started at or after
  // `requested_at` has ended (successful or not), or until `deadline`.
  // True when there was such a refresh.
  bool AwaitRefreshRequestedBy(SteadyTime requested_at, SteadyTime deadline);

  // Sessions the wire announced (decision thread).
  void NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                       CaptureTime at) override;
  void NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, CaptureTime t) override;
  // Sessions the server stopped listing since the last call (decision
  // thread): what was kept for them may go once the capture passes their end.
  std::vector<SessionTimeline::EndedSession> TakeEndedSessions();

  // Queries of the live source made so far (refreshes and open files).
  std::uint64_t QueriesMade() const { return queries_.load(std::memory_order_relaxed); }
  // Of those, the ones the live source could not answer.
  std::uint64_t QueriesFailed() const { return queries_failed_.load(std::memory_order_relaxed); }
  // Refreshes the capture side asked for, however many queries served them.
  std::uint64_t RefreshesRequested() {
    std::lock_guard lock(work_mutex_);
    return requests_;
  }

 private:
  void Work();
  void Refresh();
  void ListOpenFiles();
  void PublishSessionIds();

  StateSource& live_;
  const SessionViewSettings settings_;
  const WallClockMicros wall_clock_;
  std::atomic<std::uint64_t> queries_{0};
  std::atomic<std::uint64_t> queries_failed_{0};

  // The worker's schedule and its hand-overs. Never held during a query.
  std::mutex work_mutex_;
  std::condition_variable work_cv_;  // wakes the worker
  std::condition_variable done_cv_;  // wakes waiters for a refresh
  bool stop_ = false;
  std::uint64_t requests_ = 0;       // refresh requests so far
  std::uint64_t served_ = 0;         // of which a started refresh serves this many
  std::optional<SteadyTime> last_start_;
  std::optional<SteadyTime> last_completed_start_;
  bool open_files_wanted_ = false;
  std::optional<SteadyTime> open_files_asked_;

  // The last open-file listing that answered.
  mutable std::mutex open_files_mutex_;
  std::vector<StateRow> open_files_;

  mutable std::mutex timeline_mutex_;
  SessionTimeline timeline_;

  // Kept apart so that the capture thread never waits for a snapshot.
  mutable std::mutex ids_mutex_;
  std::unordered_set<std::uint64_t> ids_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> tree_keys_;

  std::thread worker_;  // last: starts when everything above is ready
};

}  // namespace tov
