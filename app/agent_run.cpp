#include "app/agent_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/run_settings.h"
#include "capture/capture.h"
#include "capture/message_queue.h"
#include "capture/smb2_header.h"
#include "common/byte_reader.h"
#include "logs/data_log.h"
#include "logs/logs.h"
#include "platform/stop_signals.h"
#include "server/ntlmssp.h"
#include "tracking/tracking.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Losses are told at most once in this span.
constexpr std::chrono::seconds kLossReportEvery{60};
// How long a decision may still wait for the refresh its message asked for.
constexpr milliseconds kRefreshWaitPastDue{1000};

constexpr std::uint32_t kStatusSuccess = 0;
constexpr std::uint32_t kStatusMoreProcessingRequired = 0xC0000016;
constexpr std::size_t kMaxPendingSignIns = 65536;

struct HeaderFacts {
  std::uint16_t command = 0;
  bool response = false;
  std::uint32_t status = 0;
  std::uint64_t session_id = 0;
};

std::optional<HeaderFacts> FactsOf(const tov::Smb2Message& m) {
  if (m.meta.protocol != tov::MessageProtocol::Smb2) return std::nullopt;
  const tov::ByteReader header(m.bytes);
  const auto status = header.le32(tov::kSmb2StatusAt);
  const auto command = header.le16(tov::kSmb2CommandAt);
  const auto flags = header.le32(tov::kSmb2FlagsAt);
  const auto session = header.le64(tov::kSmb2SessionIdAt);
  if (!status || !command || !flags || !session) return std::nullopt;
  return HeaderFacts{*command, (*flags & tov::SMB2_FLAGS_SERVER_TO_REDIR) != 0, *status, *session};
}

// A request that names a share or a file, of a session the view may not
// know yet: its decision needs that session.
bool NeedsSession(const HeaderFacts& h) {
  return !h.response && (h.command == tov::SMB2_TREE_CONNECT || h.command == tov::SMB2_CREATE ||
                         h.command == tov::SMB2_SET_INFO);
}

std::string DottedClient(const tov::MessageMeta& meta) {
  const auto& a = meta.client_ip;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Capture side: every message goes to the queue. What the wire says about
// sessions reaches the view at once, and every client's name is looked up
// from its first message on, so that both are ready by decision time.
class QueueSink final : public tov::MessageSink {
 public:
  QueueSink(tov::MessageQueue& queue, const TOV_RunLoop& loop) : queue_(queue), loop_(loop) {}

  void OnMessage(const tov::Smb2Message& message) override {
    if (loop_.names != nullptr) loop_.names->Prefetch(message.meta.client_ip);
    tov::Smb2Message queued = message;
    if (loop_.view != nullptr) queued.meta.refresh_asked = AskForRefresh(message);
    queue_.Push(queued, Clock::now(), !loop_.live);
  }

 private:
  bool AskForRefresh(const tov::Smb2Message& message) {
    const auto h = FactsOf(message);
    if (!h) return false;
    const bool new_session = h->response && h->command == tov::SMB2_SESSION_SETUP && h->status == kStatusSuccess;
    const bool logoff = !h->response && h->command == tov::SMB2_LOGOFF;
    if (!new_session && !logoff && !(NeedsSession(*h) && !loop_.view->Knows(h->session_id))) return false;
    loop_.view->RequestRefresh();
    return true;
  }

  tov::MessageQueue& queue_;
  const TOV_RunLoop& loop_;
};

// Sessions too short for any query of the server are known from the wire:
// the NTLM sign-in names the user, the successful response makes the
// session, a LOGOFF ends it. Seen in capture order, before the messages
// that need them are decided.
class WireSessions {
 public:
  explicit WireSessions(tov::SessionView& view) : view_(view) {}

  void See(const tov::Smb2Message& message) {
    const auto h = FactsOf(message);
    if (!h) return;
    const tov::CaptureTime t{message.meta.sec, message.meta.usec};
    if (h->command == tov::SMB2_SESSION_SETUP && !h->response) {
      auto user = tov::SessionSetupUser(message.bytes);
      if (!user) return;
      // Sign-ins never answered (a forger's, or lost frames) must not grow
      // this without end.
      if (users_.size() >= kMaxPendingSignIns) users_.clear();
      users_[h->session_id] = std::move(*user);
    } else if (h->command == tov::SMB2_SESSION_SETUP) {
      const auto user = users_.find(h->session_id);
      if (h->status == kStatusSuccess) {
        view_.NoteWireSession(h->session_id, DottedClient(message.meta), user == users_.end() ? "" : user->second, t);
      }
      // A failed sign-in's user is no one's.
      if (user != users_.end() && h->status != kStatusMoreProcessingRequired) users_.erase(user);
    } else if (h->command == tov::SMB2_LOGOFF && !h->response) {
      view_.NoteWireLogoff(h->session_id, DottedClient(message.meta), t);
    }
  }

 private:
  tov::SessionView& view_;
  // Users named by sign-ins whose response has not been seen yet.
  std::unordered_map<std::uint64_t, std::string> users_;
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
    next_loss_report_ = Clock::now() + kLossReportEvery;
    for (;;) {
      // While records wait for their sync, a batch ends as soon as nothing
      // more is due; otherwise the wait is bounded by the next loss report.
      const Clock::time_point until = written_ ? Clock::now() : next_loss_report_;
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
    const tov::Smb2Message message = message_.View();
    if (wire_) wire_->See(message);
    AwaitSessionOf(message);
    TOV_HandleMessage(message, run_);
    ++decided_;
    written_ = true;
    tov::logs::DataLogSyncIfDue(Clock::now());
  }

  // A message that asked for a refresh (a new session, or a request of a
  // session the view did not know) waits, a little past its due time at
  // most, for that refresh: the server's own view of the session wins over
  // what the wire said. Decided at once after a stop, it would not see it.
  void AwaitSessionOf(const tov::Smb2Message& message) {
    if (loop_.view == nullptr || !message.meta.refresh_asked) return;
    loop_.view->AwaitRefreshRequestedBy(message_.arrival, Clock::now() + kRefreshWaitPastDue);
  }

  void EndBatch() {
    if (!written_) return;
    tov::logs::DataLogSync();
    written_ = false;
  }

  void ReportLossesIfDue() {
    if (Clock::now() < next_loss_report_) return;
    next_loss_report_ = Clock::now() + kLossReportEvery;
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
  std::optional<WireSessions> wire_;
  tov::QueuedMessage message_;
  bool written_ = false;  // messages decided since the last sync
  Clock::time_point next_loss_report_;
  Losses reported_;
  std::uint64_t decided_ = 0;
};

unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

void WriteSummary(const tov::FollowerCounters& c, const Decider& decider, const TOV_RunState& run,
                  const TOV_RunLoop& loop) {
  const Losses lost = decider.losses();
  const auto data = tov::logs::DataLogStats();
  TOV_ERR_LOG(Info, "TOV_AgentRun",
              "frames read %llu, SMB2 frames %llu, messages decided %llu, records written %llu, records lost %llu, "
              "frames dropped by the kernel %llu and by the queue %llu, encrypted messages %llu, stream gaps %llu, "
              "server queries %llu\n",
              Count(c.frames), Count(c.smb_frames), Count(decider.decided()), Count(data.written), Count(data.lost),
              Count(lost.kernel), Count(lost.queue), Count(run.TransformMessages), Count(c.gaps),
              Count(loop.view != nullptr ? loop.view->QueriesMade() : 0));
}

}  // namespace

tov::FollowerSettings FollowerSettingsFor(const std::uint8_t SelectAddress[4]) {
  tov::FollowerSettings settings;
  std::copy_n(SelectAddress, 4, settings.server.begin());
  settings.max_connections = static_cast<std::size_t>(RunOption.MaxConnections);
  settings.idle_connection_sec = RunOption.IdleConnectionSec;
  return settings;
}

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
