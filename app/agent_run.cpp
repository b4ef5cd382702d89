#include "app/agent_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "app/message_queue.h"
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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Losses are told at most once in this span.
constexpr std::chrono::seconds kLossReportEvery{60};
// How long a decision may still wait for the refresh its message asked for.
constexpr milliseconds kRefreshWaitPastDue{1000};

// Capture side: every message goes to the queue. What the wire says about
// sessions reaches the view at once, and every client's name is looked up
// from its first message on, so that both are ready by decision time.
class QueueSink final : public tov::MessageSink {
 public:
  QueueSink(tov::MessageQueue& queue, const TOV_RunLoop& loop) : queue_(queue), loop_(loop) {}

  void OnMessage(const tov::FramedMessage& framed) override {
    if (loop_.names != nullptr) loop_.names->Prefetch(framed.meta.client_ip);
    tov::QueuedItem item{tov::smb2::Decode(framed)};
    if (loop_.view != nullptr) item.refresh_asked = AskForRefresh(item.message);
    queue_.Push(item, framed.bytes, tov::platform::SteadyNow(), !loop_.live);
  }

  void OnConnectionEnd(const tov::ConnectionEnd& end) override {
    queue_.Push(tov::QueuedItem{tov::smb2::Message{end.meta}, end.reason}, {}, tov::platform::SteadyNow(), !loop_.live);
  }

 private:
  bool AskForRefresh(const tov::smb2::Message& message) {
    const bool new_session = std::holds_alternative<tov::smb2::SessionSetupResponse>(message.body) &&
                             message.header.Status == tov::smb2::STATUS_SUCCESS;
    const bool logoff = std::holds_alternative<tov::smb2::LogoffRequest>(message.body);
    if (!new_session && !logoff && !(NeedsSession(message) && !loop_.view->Knows(message.header.SessionId))) {
      return false;
    }
    loop_.view->RequestRefresh();
    return true;
  }

  tov::MessageQueue& queue_;
  const TOV_RunLoop& loop_;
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
  Decider(tov::MessageQueue& queue, TOV_RunState& run, const TOV_RunLoop& loop, const TOV_CaptureLosses& capture)
      : queue_(queue), run_(run), loop_(loop), capture_(capture), delay_(loop.live ? loop.decide_delay_ms : 0) {
    if (loop.view != nullptr) wire_.emplace(*loop.view);
  }

  void Run() {
    next_loss_report_ = tov::platform::SteadyNow() + kLossReportEvery;
    for (;;) {
      // While records wait for their sync, a batch ends as soon as nothing
      // more is due; otherwise the wait is bounded by the next loss report.
      const Clock::time_point until = written_ ? tov::platform::SteadyNow() : next_loss_report_;
      switch (queue_.PopDue(delay_, until, message_)) {
        case tov::MessageQueue::Taken::Message:
          Decide();
          break;
        case tov::MessageQueue::Taken::TimedOut:
          EndBatch();
          ReportLossesIfDue();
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
    if (item.connection_end) {
      TOV_ConnectionClosed(tov::ConnectionEnd{item.message.meta, *item.connection_end}, run_);
      return;
    }
    if (wire_) wire_->See(item.message);
    AwaitSessionOf(item);
    TOV_HandleMessage(item.message, run_);
    ++decided_;
    written_ = true;
    tov::logs::DataLogSyncIfDue(tov::platform::SteadyNow());
  }

  // A message that asked for a refresh (a new session, or a request of a
  // session the view did not know) waits, a little past its due time at
  // most, for that refresh: the server's own view of the session wins over
  // what the wire said. Decided at once after a stop, it would not see it.
  void AwaitSessionOf(const tov::QueuedItem& item) {
    if (loop_.view == nullptr || !item.refresh_asked) return;
    loop_.view->AwaitRefreshRequestedBy(message_.arrival, tov::platform::SteadyNow() + kRefreshWaitPastDue);
  }

  void EndBatch() {
    if (!written_) return;
    tov::logs::DataLogSync();
    written_ = false;
  }

  void ReportLossesIfDue() {
    if (tov::platform::SteadyNow() < next_loss_report_) return;
    next_loss_report_ = tov::platform::SteadyNow() + kLossReportEvery;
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
  TOV_RunState& run_;
  const TOV_RunLoop& loop_;
  const TOV_CaptureLosses& capture_;
  const milliseconds delay_;
  std::optional<TOV_WireSessions> wire_;
  tov::QueuedMessage message_;
  bool written_ = false;  // messages decided since the last sync
  Clock::time_point next_loss_report_;
  Losses reported_;
  std::uint64_t decided_ = 0;
};

unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// One Info line of what the run read, decided, wrote and lost, and every
// reason anything was not acted on.
void WriteSummary(const tov::FollowerCounters& c, const Decider& decider, const TOV_RunState& run,
                  const TOV_RunLoop& loop) {
  const Losses lost = decider.losses();
  const auto data = tov::logs::DataLogStats();
  tov::ReasonCounts reasons = c.not_acted_on;
  reasons += run.NotActedOn;
  const std::string not_acted_on = reasons.Summary();
  TOV_ERR_LOG(Info, "TOV_AgentRun",
              "frames read %llu, SMB2 frames %llu, messages decided %llu, records written %llu, records lost %llu, "
              "frames dropped by the kernel %llu and by the queue %llu, encrypted messages %llu, stream gaps %llu, "
              "server queries %llu%s%s\n",
              Count(c.frames), Count(c.smb_frames), Count(decider.decided()), Count(data.written), Count(data.lost),
              Count(lost.kernel), Count(lost.queue), Count(reasons[tov::Reason::Encrypted]),
              Count(reasons[tov::Reason::StreamGap]), Count(loop.view != nullptr ? loop.view->QueriesMade() : 0),
              not_acted_on.empty() ? "" : "; not acted on: ", not_acted_on.c_str());
}

}  // namespace

int TOV_AgentRun(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, TOV_RunState& run,
                 const TOV_RunLoop& loop) {
  tov::MessageQueue queue(loop.queue_bytes);
  QueueSink sink(queue, loop);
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
  Decider decider(queue, run, loop, capture_losses);
  decider.Run();
  capture.join();
  signals.reset();
  WriteSummary(follower.counters(), decider, run, loop);
  return status;
}
