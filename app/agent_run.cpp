#include "app/agent_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/answer_board.h"
#include "app/message_queue.h"
#include "common/utf.h"
#include "capture/capture.h"
#include "logs/data_log.h"
#include "logs/logs.h"
#include "platform/clock.h"
#include "platform/stop_signals.h"
#include "smb2/message.h"
#include "smb2/status.h"
#include "tracking/tracking.h"
#include "tracking/wire_sessions.h"

namespace {

using std::chrono::milliseconds;

// Losses are told at most once in this span.
constexpr std::chrono::seconds kLossReportEvery{60};
// A busy stretch with no batch end still frees the sessions that ended.
constexpr std::chrono::seconds kEndedSessionsTakenEvery{1};
// Messages that come due within this of each other are one batch.
constexpr milliseconds kBatchGap{10};
// How long a decision may still wait for the refresh its message asked for.
constexpr milliseconds kRefreshWaitPastDue{1000};

// Capture side: every message goes to the queue. What the wire says about
// sessions reaches the view at once, and every client's name is looked up
// from its first message on, so that both are ready by decision time.
class QueueSink final : public tov::MessageSink {
 public:
  QueueSink(tov::MessageQueue& queue, tov::AnswerBoard& answers, const TOV_RunLoop& loop)
      : queue_(queue), answers_(answers), loop_(loop) {}

  void OnMessage(const tov::FramedMessage& framed) override {
    if (loop_.names != nullptr) loop_.names->Prefetch(framed.meta.client_ip);
    tov::QueuedItem item{tov::smb2::Decode(framed)};
    if (loop_.view != nullptr) item.await_refresh_from = AskForRefresh(item.message);
    item.awaits_answer = tov::smb2::AwaitsAnswer(item.message);
    answers_.Note(item.message);
    // Decoded, a message needs only the bytes its texts point into: most
    // need none, so that the queue holds the decision delay's worth of a
    // busy server.
    queue_.Push(item, framed.bytes.first(tov::smb2::TextBytesEnd(item.message, framed.bytes)),
                tov::platform::SteadyNow(), !loop_.live);
  }

  void OnConnectionEnd(const tov::ConnectionEnd& end) override {
    queue_.Push(tov::QueuedItem{tov::smb2::Message{end.meta}, end.reason}, {}, tov::platform::SteadyNow(),
                !loop_.live);
  }

 private:
  // A successful sign-in and a LOGOFF change the server's sessions; a
  // request of a session the view does not know asks once, so that a
  // session the server never lists costs one query, not one per request.
  // Only a request of a sign-in seen here waits, for the refresh that
  // sign-in asked for: never for one that others asked for; and a file
  // request on a tree new to the server's listing, for the refresh it asked.
  std::optional<tov::SteadyTime> AskForRefresh(const tov::smb2::Message& message) {
    const std::uint64_t session = message.header.SessionId;
    NoteWireTree(message);
    if (std::holds_alternative<tov::smb2::SessionSetupResponse>(message.body)) {
      if (message.header.Status != tov::smb2::STATUS_SUCCESS) return std::nullopt;
      if (signed_in_.size() >= kMaxSessionsRemembered) signed_in_.clear();
      signed_in_[session] = loop_.view->RequestRefresh();
      return std::nullopt;
    }
    if (std::holds_alternative<tov::smb2::LogoffRequest>(message.body)) {
      signed_in_.erase(session);
      loop_.view->RequestRefresh();
      return std::nullopt;
    }
    if (!NeedsSession(message)) return std::nullopt;
    if (loop_.view->Knows(session)) return AskForTree(message);
    if (const auto it = signed_in_.find(session); it != signed_in_.end()) return it->second;
    if (asked_.size() >= kMaxSessionsRemembered) asked_.clear();
    if (asked_.insert(session).second) loop_.view->RequestRefresh();
    return std::nullopt;
  }

  // The trees whose connect the wire showed, until their disconnect: their
  // entries come from the wire, not from the server's listing.
  void NoteWireTree(const tov::smb2::Message& message) {
    const std::pair key{message.header.SessionId, message.header.TreeId};
    if (std::holds_alternative<tov::smb2::TreeConnectResponse>(message.body) &&
        message.header.Status == tov::smb2::STATUS_SUCCESS) {
      if (wire_trees_.size() >= kMaxSessionsRemembered) wire_trees_.clear();
      wire_trees_.insert(key);
    } else if (std::holds_alternative<tov::smb2::TreeDisconnectRequest>(message.body)) {
      wire_trees_.erase(key);
    }
  }

  // A file request on a tree whose connect the wire did not show and the
  // view's last listing does not list: connected since that listing, with
  // its connect not captured. Asked once per tree; each request on it
  // waits for that refresh, which has ended long before all but the first.
  std::optional<tov::SteadyTime> AskForTree(const tov::smb2::Message& message) {
    if (!tov::smb2::NamesFile(message.header.Command)) return std::nullopt;
    const std::pair key{message.header.SessionId, message.header.TreeId};
    if (wire_trees_.contains(key) || loop_.view->KnowsTree(key.first, key.second)) return std::nullopt;
    if (const auto it = trees_asked_.find(key); it != trees_asked_.end()) return it->second;
    if (trees_asked_.size() >= kMaxSessionsRemembered) trees_asked_.clear();
    return trees_asked_[key] = loop_.view->RequestRefresh();
  }

  // Forged or lost frames must not grow these without end.
  static constexpr std::size_t kMaxSessionsRemembered = 65536;

  tov::MessageQueue& queue_;
  tov::AnswerBoard& answers_;
  const TOV_RunLoop& loop_;
  std::unordered_map<std::uint64_t, tov::SteadyTime> signed_in_;  // when each sign-in asked
  std::unordered_set<std::uint64_t> asked_;                        // unknown sessions asked about once
  std::set<std::pair<std::uint64_t, std::uint32_t>> wire_trees_;   // (session, tree) connected on the wire
  std::map<std::pair<std::uint64_t, std::uint32_t>, tov::SteadyTime> trees_asked_;  // when each asked
};

struct Losses {
  std::uint64_t kernel = 0;
  std::uint64_t queue = 0;
  bool operator==(const Losses&) const = default;
};

// The decision stage: takes each message when it is due, handles it, and
// syncs the data log at the end of every batch of messages due together.
class Decider {
 public:
  Decider(tov::MessageQueue& queue, tov::AnswerBoard& answers, TOV_RunState& run, const TOV_RunLoop& loop,
          const TOV_CaptureLosses& capture)
      : queue_(queue),
        answers_(answers),
        run_(run),
        loop_(loop),
        capture_(capture),
        delay_(loop.live ? loop.decide_delay_ms : 0),
        answer_window_(loop.answer_window_ms) {
    if (loop.view != nullptr) wire_.emplace(*loop.view);
  }

  void Run() {
    const tov::logs::HoldDebugLines hold;  // written at each batch end
    next_loss_report_ = tov::platform::SteadyNow() + kLossReportEvery;
    TakeEndedSessions();
    for (;;) {
      // While records wait for their sync, a batch ends once nothing more
      // comes due for a moment: under a steady stream of messages each sync
      // (a wait for the disk) covers many of them, as the 100 ms rule of the
      // data log bounds; otherwise the wait is bounded by the next loss
      // report.
      const tov::SteadyTime until = written_ ? tov::platform::SteadyNow() + kBatchGap : next_loss_report_;
      switch (queue_.PopDue(delay_, until, message_)) {
        case tov::MessageQueue::Taken::Message:
          Decide();
          break;
        case tov::MessageQueue::Taken::TimedOut:
          EndBatch();
          if (loop_.live) FreeSessionsEndedWhileIdle();
          ReportLossesIfDue(tov::platform::SteadyNow());
          break;
        case tov::MessageQueue::Taken::Finished:
          EndBatch();
          ReportLosses();
          return;
      }
    }
  }

  std::uint64_t decided() const { return decided_; }
  Losses losses() const { return {capture_.kernel_dropped.load(std::memory_order_relaxed), queue_.Dropped()}; }

 private:
  void Decide() {
    const tov::QueuedItem& item = message_.item;
    written_ = true;
    FreeSessionsEndedBy(tov::Micros(item.message.meta.time));
    if (item.connection_end) {
      TOV_ConnectionClosed(tov::ConnectionEnd{item.message.meta, *item.connection_end}, run_);
      return;
    }
    if (wire_) wire_->See(item.message);
    AwaitSessionOf(item);
    // A request whose response did not come within the delay is decided
    // without one.
    const auto answer = item.awaits_answer ? answers_.Take(item.message, answer_window_) : std::nullopt;
    TOV_HandleMessage(item.message, run_, answer ? &*answer : nullptr);
    ++decided_;
    const tov::SteadyTime now = tov::platform::SteadyNow();
    tov::logs::DataLogSyncIfDue(now);
    if (now >= next_ended_take_) TakeEndedSessions();
    // A busy stretch may never leave the queue idle: losses are told on time
    // all the same.
    ReportLossesIfDue(now);
  }

  // A request of a session signed in on the wire waits, up to a second
  // past its due time, for the refresh its sign-in asked for. A saved
  // capture, and the drain after a stop, never wait: the server's answer is
  // no business of an old capture, and a stop must end soon.
  void AwaitSessionOf(const tov::QueuedItem& item) {
    if (loop_.view == nullptr || !item.await_refresh_from || !loop_.live || queue_.Closed()) return;
    loop_.view->AwaitRefreshRequestedBy(*item.await_refresh_from, message_.arrival + delay_ + kRefreshWaitPastDue);
  }

  // Sessions the server stopped listing are freed in capture order: the
  // messages captured before their end still find them. Live, with nothing
  // to decide, the capture time is the wall clock less the decision delay.
  void TakeEndedSessions() {
    next_ended_take_ = tov::platform::SteadyNow() + kEndedSessionsTakenEvery;
    if (loop_.view == nullptr) return;
    for (auto& ended : loop_.view->TakeEndedSessions()) ended_.push_back(std::move(ended));
  }

  void FreeSessionsEndedBy(std::int64_t capture_us) {
    while (!ended_.empty() && ended_.front().at_us <= capture_us) {
      TOV_SessionEnded(ended_.front().id, tov::ToUtf16(ended_.front().address), run_);
      ended_.pop_front();
    }
  }

  void FreeSessionsEndedWhileIdle() {
    const auto delay_us = std::chrono::duration_cast<std::chrono::microseconds>(delay_).count();
    FreeSessionsEndedBy(tov::platform::Now() * 1000000 - delay_us);
  }

  void EndBatch() {
    TakeEndedSessions();
    if (!written_) return;
    tov::logs::FlushDebugLog();
    tov::logs::DataLogSync();
    written_ = false;
  }

  void ReportLossesIfDue(tov::SteadyTime now) {
    if (now < next_loss_report_) return;
    next_loss_report_ = now + kLossReportEvery;
    ReportLosses();
  }

  // One Warn line for each span in which frames were lost.
  void ReportLosses() {
    const Losses now = losses();
    if (now != reported_) {
      TOV_ERR_LOG(Warn, "TOV_AgentRun", "frames lost: %llu dropped by the kernel, %llu by the full queue\n",
                  static_cast<unsigned long long>(now.kernel - reported_.kernel),
                  static_cast<unsigned long long>(now.queue - reported_.queue));
    }
    reported_ = now;
  }

  tov::MessageQueue& queue_;
  tov::AnswerBoard& answers_;
  TOV_RunState& run_;
  const TOV_RunLoop& loop_;
  const TOV_CaptureLosses& capture_;
  const milliseconds delay_;
  const milliseconds answer_window_;
  std::optional<TOV_WireSessions> wire_;
  std::deque<tov::SessionTimeline::EndedSession> ended_;  // not yet freed, in order
  tov::SteadyTime next_ended_take_;
  tov::QueuedMessage message_;
  bool written_ = false;  // anything decided since the last batch end
  tov::SteadyTime next_loss_report_;
  Losses reported_;
  std::uint64_t decided_ = 0;
};

unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// "; what n" for a count that happened at all.
std::string CountedPart(const char* what, std::uint64_t n) {
  return n == 0 ? "" : std::string("; ") + what + " " + std::to_string(n);
}

// One Info line of what the run read, decided, wrote and lost, and every
// reason anything was not acted on.
void WriteSummary(const tov::FollowerCounters& c, const Decider& decider, const TOV_RunState& run,
                  const TOV_RunLoop& loop) {
  const Losses lost = decider.losses();
  const auto data = tov::logs::DataLogStats();
  tov::ReasonCounts reasons = c.not_acted_on;
  reasons += run.NotActedOn;
  const std::string not_acted_on = reasons.Summary();
  const std::string counted = CountedPart("requests of sessions without a known user", run.RequestsWithoutUser) +
                              CountedPart("access-table entries taken over", run.TakeOvers.total) +
                              CountedPart("file requests on trees of unknown shares", run.UnknownTrees.total) +
                              CountedPart("connections joined mid-stream", c.joined);
  TOV_ERR_LOG(Info, "TOV_AgentRun",
              "frames read %llu, SMB2 frames %llu, messages decided %llu, records written %llu, records lost %llu, "
              "frames dropped by the kernel %llu and by the queue %llu, encrypted messages %llu, stream gaps %llu, "
              "server queries %llu%s%s%s\n",
              Count(c.frames), Count(c.smb_frames), Count(decider.decided()), Count(data.written), Count(data.lost),
              Count(lost.kernel), Count(lost.queue), Count(reasons[tov::Reason::Encrypted]),
              Count(reasons[tov::Reason::StreamGap]), Count(loop.view != nullptr ? loop.view->QueriesMade() : 0),
              not_acted_on.empty() ? "" : "; not acted on: ", not_acted_on.c_str(), counted.c_str());
}

}  // namespace

int TOV_AgentRun(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, TOV_RunState& run,
                 const TOV_RunLoop& loop) {
  tov::MessageQueue queue(loop.queue_bytes, loop.live ? std::nullopt
                                                      : std::optional(std::chrono::milliseconds(loop.answer_window_ms)));
  tov::AnswerBoard answers(!loop.live);
  QueueSink sink(queue, answers, loop);
  TOV_CaptureLosses capture_losses;
  // Blocked before the capture thread starts, so that only the watcher
  // sees the signals.
  std::optional<tov::platform::StopSignals> signals;
  if (loop.stop_on_signals) signals.emplace([&pcap, handle] { pcap.breakloop(handle); });

  std::atomic<int> status{0};
  std::thread capture([&] {
    status = CaptureRun(pcap, handle, follower, sink, &capture_losses,
                        std::chrono::milliseconds(loop.read_timeout_ms));
    queue.Close();
  });
  Decider decider(queue, answers, run, loop, capture_losses);
  decider.Run();
  capture.join();
  signals.reset();
  WriteSummary(follower.counters(), decider, run, loop);
  return status;
}
