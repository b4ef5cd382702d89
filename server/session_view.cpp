/*
 * Runs a background worker that keeps a SessionTimeline current by querying the live source, so
 * snapshot queries are answered from the timeline and not from the server. The capture thread
 * raises a request count and wakes the worker. The worker compares that count with the one its
 * last refresh served, which picks either the short rate-limit gap or the full period. It then
 * refreshes outside the schedule lock and wakes anyone waiting. Each successful refresh applies
 * the rows, forgets sessions that ended over ten minutes before it, and republishes session ids
 * and tree keys under their own lock; open-file listings run on the same worker.
 */
#include "server/session_view.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"
#include "platform/stop_signals.h"

namespace tov {
namespace {

// How long an ended session is kept for frames still waiting to be decided:
// far longer than any decision delay, short enough to bound the memory a
// busy server's short sessions take.
constexpr std::int64_t kEndedRowRetentionUs = 600LL * 1000000;

// Keeps every row the source lists and never stops the listing, so the lists can be applied once
// the query has returned.
class CollectRows final : public RowVisitor {
 public:
  bool Row(const StateRow& row) override {
    rows.push_back(row);
    return true;
  }
  std::vector<StateRow> rows;
};

}  // namespace

std::chrono::milliseconds QueryInterval(const SessionViewSettings& settings) {
  // The rate is clamped to 1..1000 before dividing, so a zero or negative setting cannot divide by
  // zero: 4 per second gives 250 ms, and 3 gives 333 ms by integer division.
  return std::chrono::milliseconds(1000 / std::clamp(settings.SessionQueriesPerSec, 1, 1000));
}

SteadyTime NextRefreshDue(std::optional<SteadyTime> last_start, bool requested, const SessionViewSettings& settings) {
  // Before any refresh has started, min() is already past, so the first refresh runs at once.
  if (!last_start) return SteadyTime::min();
  const auto min_gap = QueryInterval(settings);
  // The period never drops below the rate-limit gap: SessionRefreshMs 100 at 4 queries a second
  // still waits 250 ms, while the defaults give 5000 ms unrequested and 250 ms requested.
  const auto period =
      std::max<std::chrono::milliseconds>(min_gap, std::chrono::milliseconds(settings.SessionRefreshMs));
  return *last_start + (requested ? min_gap : period);
}

std::int64_t SystemWallClockMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SessionView::SessionView(StateSource& live, SessionViewSettings settings, WallClockMicros wall_clock)
    : live_(live), settings_(std::move(settings)), wall_clock_(std::move(wall_clock)) {
  timeline_.SetAccountNames(settings_.accounts);
  // Started last, after the timeline has its account names, because the worker may refresh at
  // once.
  worker_ = std::thread([this] { Work(); });
}

SessionView::~SessionView() {
  {
    // stop_ is set under the lock the worker checks it under, so the notify cannot fall between
    // its check and its wait; join then waits out any query in progress.
    std::lock_guard lock(work_mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  worker_.join();
}

void SessionView::Query(StateQuery query, CaptureTime t, RowVisitor& visitor) {
  if (query == StateQuery::Sessions) {
    std::lock_guard lock(timeline_mutex_);
    timeline_.Visit(Micros(t), visitor);
    return;
  }
  if (query == StateQuery::TreeConnects) {
    std::lock_guard lock(timeline_mutex_);
    timeline_.VisitTrees(Micros(t), visitor);
    return;
  }
  // A share whose folder cannot be found asks again for every request of
  // it: within the rate limit's interval those asks share one listing.
  const SteadyTime now = tov::platform::SteadyNow();
  {
    std::lock_guard lock(work_mutex_);
    // Only the first ask in each rate-limit interval wakes the worker; the others read the listing
    // already held, which is empty until a listing first answers.
    if (!open_files_asked_ || now - *open_files_asked_ >= QueryInterval(settings_)) {
      open_files_asked_ = now;
      open_files_wanted_ = true;
      work_cv_.notify_all();
    }
  }
  // Visiting under this lock makes a listing the worker swaps in wait until this visit ends; a
  // visitor returning false stops early.
  std::lock_guard lock(open_files_mutex_);
  for (const StateRow& row : open_files_) {
    if (!visitor.Row(row)) break;
  }
}

SteadyTime SessionView::RequestRefresh() {
  // Taken before the count is raised, so a refresh starting at or after this time began after the
  // request.
  const SteadyTime now = tov::platform::SteadyNow();
  {
    std::lock_guard lock(work_mutex_);
    ++requests_;
  }
  work_cv_.notify_all();
  return now;
}

bool SessionView::Knows(std::uint64_t session_id) const {
  std::lock_guard lock(ids_mutex_);
  return ids_.contains(session_id);
}

bool SessionView::KnowsTree(std::uint64_t session_id, std::uint32_t tree_id) const {
  std::lock_guard lock(ids_mutex_);
  return tree_keys_.contains({session_id, tree_id});
}

bool SessionView::AwaitRefreshRequestedBy(SteadyTime requested_at, SteadyTime deadline) {
  std::unique_lock lock(work_mutex_);
  const auto served = [&] { return last_completed_start_ && *last_completed_start_ >= requested_at; };
  // A failed refresh also sets last_completed_start_, so it counts as served; after a stop or the
  // deadline, served is checked once more and decides the result.
  done_cv_.wait_until(lock, deadline, [&] { return served() || stop_; });
  return served();
}

void SessionView::NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                                  CaptureTime at) {
  std::lock_guard lock(timeline_mutex_);
  timeline_.NoteWireSession(session_id, client_ip, name, Micros(at));
  // Published at once rather than at the next refresh, so Knows is true right after the wire shows
  // the session; the ids lock is taken inside the timeline lock, the same order PublishSessionIds
  // uses.
  std::lock_guard ids_lock(ids_mutex_);
  ids_.insert(session_id);
}

std::vector<SessionTimeline::EndedSession> SessionView::TakeEndedSessions() {
  std::lock_guard lock(timeline_mutex_);
  return timeline_.TakeEnded();
}

void SessionView::NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, CaptureTime t) {
  std::lock_guard lock(timeline_mutex_);
  timeline_.NoteWireLogoff(session_id, client_ip, Micros(t));
}

// A refresh when due, and an open-file listing when asked for.
void SessionView::Work() {
  platform::BlockStopSignalsInThisThread();
  std::unique_lock lock(work_mutex_);
  for (;;) {
    if (stop_) return;
    // A wanted open-file listing goes ahead of a due refresh, with the schedule lock released so
    // callers can keep asking.
    if (open_files_wanted_) {
      open_files_wanted_ = false;
      lock.unlock();
      ListOpenFiles();
      lock.lock();
      continue;
    }
    const SteadyTime now = tov::platform::SteadyNow();
    // requests_ > served_ means a request came after the last refresh began, so the shorter gap
    // applies.
    const SteadyTime due = NextRefreshDue(last_start_, requests_ > served_, settings_);
    if (now < due) {
      // Wakes on a request, a stop or the due time; the loop then re-reads all of them.
      work_cv_.wait_until(lock, due);
      continue;
    }
    served_ = requests_;  // every request made so far sees this refresh's listing
    last_start_ = now;
    lock.unlock();
    Refresh();
    lock.lock();
    // Set whether or not the refresh answered, and only after its rows are in the timeline, so a
    // woken waiter sees them.
    last_completed_start_ = now;
    done_cv_.notify_all();
  }
}

// A failed query lists nothing, which must not end every session: only
// answers enter the timeline.
void SessionView::Refresh() {
  CollectRows rows;
  CollectRows trees;
  SessionTimeline::Refresh stamps;
  stamps.start_us = wall_clock_();
  queries_.fetch_add(1, std::memory_order_relaxed);
  // Seconds and the microsecond remainder: 5,250,000 µs becomes {5, 250000}.
  const CaptureTime now{stamps.start_us / 1000000, static_cast<std::int32_t>(stamps.start_us % 1000000)};
  const bool answered = live_.TryQuerySessionsAndTrees(now, rows, trees);
  stamps.end_us = wall_clock_();
  if (!answered) {
    queries_failed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(timeline_mutex_);
  timeline_.Apply(stamps, rows.rows, trees.rows);
  timeline_.Forget(stamps.start_us - kEndedRowRetentionUs);
  // Run after each applied refresh; the ids include sessions kept after their end, so Knows stays
  // true for them until Forget drops them.
  PublishSessionIds();
}

// A listing that fails keeps the last one: a file server's open files do
// not all close when smbstatus fails.
void SessionView::ListOpenFiles() {
  CollectRows rows;
  queries_.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now_us = wall_clock_();
  if (!live_.TryQuery(StateQuery::OpenFiles, {now_us / 1000000, static_cast<std::int32_t>(now_us % 1000000)}, rows)) {
    queries_failed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(open_files_mutex_);
  // The old listing moves into rows and is freed after the lock is released, because the lock
  // guard is destroyed first.
  open_files_.swap(rows.rows);
}

void SessionView::PublishSessionIds() {
  // Built while the caller holds the timeline lock but outside the ids lock, then swapped in, so
  // Knows waits only for the swap.
  std::unordered_set<std::uint64_t> ids = timeline_.SessionIds();
  std::set<std::pair<std::uint64_t, std::uint64_t>> tree_keys = timeline_.TreeKeys();
  std::lock_guard lock(ids_mutex_);
  ids_.swap(ids);
  tree_keys_.swap(tree_keys);
}

}  // namespace tov
