#include "app/agent_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

namespace tov {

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
  QueueSink(tov::MessageQueue& queue, tov::AnswerBoard& answers, const RunLoop& loop)
      : queue_(queue), answers_(answers), loop_(loop) {}

  void OnMessage(const tov::FramedMessage& framed) override {
    if (loop_.decryptor == nullptr) return Queue(framed, tov::smb2::Decode(framed));
    if (framed.meta.protocol == tov::MessageProtocol::Transform) return OnTransform(framed);
    NoteAndQueue(framed);
  }

  void OnConnectionEnd(const tov::ConnectionEnd& end) override {
    if (loop_.decryptor != nullptr) loop_.decryptor->ConnectionEnded(end);
    ForgetSessionsOf(tov::ConnectionOf(end.meta));
    queue_.Push(tov::QueuedItem{tov::smb2::Message{end.meta}, end.reason}, {}, tov::platform::SteadyNow(),
                !loop_.live);
  }

 private:
  // A transform of a session whose keys are known goes on as the messages
  // it carries, each member of a chain its own, as if sent in the clear;
  // any other stays one encrypted message that says why it was not read.
  void OnTransform(const tov::FramedMessage& framed) {
    const auto result = loop_.decryptor->Decrypt(framed);
    if (!result.decrypted) {
      tov::smb2::Message message = tov::smb2::Decode(framed);
      if (auto* encrypted = std::get_if<tov::smb2::Encrypted>(&message.body)) encrypted->why = result.why;
      return Queue(framed, std::move(message));
    }
    tov::smb2::ForEachPlainMember(result.plain, [&](std::span<const std::uint8_t> member) {
      tov::FramedMessage plain{framed.meta, member};
      plain.meta.protocol = tov::MessageProtocol::Smb2;
      plain.meta.message_len = static_cast<std::uint32_t>(member.size());
      NoteAndQueue(plain);
    });
  }

  // The decryptor sees each message before it is decoded (once). A
  // Kerberos sign-in's user is what the server's keytab opened of its
  // ticket: queued as one more text, behind the request's own bytes.
  void NoteAndQueue(const tov::FramedMessage& framed) {
    const std::string client = loop_.decryptor->Note(framed);
    tov::smb2::Message message = tov::smb2::Decode(framed);
    if (client.empty() || !std::holds_alternative<tov::smb2::SessionSetupRequest>(message.body)) {
      return Queue(framed, std::move(message));
    }
    signed_in_bytes_.assign(framed.bytes.begin(), framed.bytes.end());
    signed_in_bytes_.insert(signed_in_bytes_.end(), client.begin(), client.end());
    const std::span<const std::uint8_t> joined(signed_in_bytes_);
    message = tov::smb2::Rebased(message, framed.bytes, joined.first(framed.bytes.size()));
    std::get<tov::smb2::SessionSetupRequest>(message.body).kerberos_client = joined.last(client.size());
    Queue(tov::FramedMessage{framed.meta, joined}, std::move(message));
  }

  void Queue(const tov::FramedMessage& framed, tov::smb2::Message decoded) {
    if (loop_.names != nullptr) loop_.names->Prefetch(framed.meta.client_ip);
    tov::QueuedItem item{std::move(decoded)};
    if (loop_.view != nullptr) item.await_refresh_from = AskForRefresh(item.message);
    item.awaits_answer = tov::smb2::AwaitsAnswer(item.message);
    answers_.Note(item.message);
    // Decoded, a message needs only the bytes its texts point into: most
    // need none, so that the queue holds the decision delay's worth of a
    // busy server.
    queue_.Push(item, framed.bytes.first(tov::smb2::TextBytesEnd(item.message, framed.bytes)),
                tov::platform::SteadyNow(), !loop_.live);
  }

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
      if (message.header.Status != tov::smb2::kStatusSuccess) return std::nullopt;
      if (signed_in_.size() >= kMaxSessionsRemembered) signed_in_.clear();
      signed_in_[session] = loop_.view->RequestRefresh();
      NoteSessionOn(message);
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
    if (asked_.insert(session).second) {
      NoteSessionOn(message);
      loop_.view->RequestRefresh();
    }
    return std::nullopt;
  }

  // The trees whose connect the wire showed, until their disconnect: their
  // entries come from the wire, not from the server's listing.
  void NoteWireTree(const tov::smb2::Message& message) {
    const std::pair key{message.header.SessionId, message.header.TreeId};
    if (std::holds_alternative<tov::smb2::TreeConnectResponse>(message.body) &&
        message.header.Status == tov::smb2::kStatusSuccess) {
      if (wire_trees_.size() >= kMaxSessionsRemembered) wire_trees_.clear();
      wire_trees_.insert(key);
      NoteSessionOn(message);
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
    NoteSessionOn(message);
    return trees_asked_[key] = loop_.view->RequestRefresh();
  }

  // Most clients end a session by closing its connection, never sending a
  // LOGOFF (smbclient does so every time): what is kept of a session here
  // goes when the connection that showed it ends, or a server's churn of
  // short sessions would grow it by an entry each until the bound below.
  void NoteSessionOn(const tov::smb2::Message& message) {
    if (sessions_on_.size() >= kMaxSessionsRemembered) sessions_on_.clear();
    std::vector<std::uint64_t>& sessions = sessions_on_[tov::ConnectionOf(message.meta)];
    if (std::find(sessions.begin(), sessions.end(), message.header.SessionId) == sessions.end()) {
      sessions.push_back(message.header.SessionId);
    }
  }

  void ForgetSessionsOf(const tov::Connection& connection) {
    const auto it = sessions_on_.find(connection);
    if (it == sessions_on_.end()) return;
    for (const std::uint64_t session : it->second) {
      signed_in_.erase(session);
      asked_.erase(session);
      const std::pair first{session, std::uint32_t{0}};
      const std::pair last{session, std::numeric_limits<std::uint32_t>::max()};
      wire_trees_.erase(wire_trees_.lower_bound(first), wire_trees_.upper_bound(last));
      trees_asked_.erase(trees_asked_.lower_bound(first), trees_asked_.upper_bound(last));
    }
    sessions_on_.erase(it);
  }

  // Forged or lost frames must not grow these without end.
  static constexpr std::size_t kMaxSessionsRemembered = 65536;

  tov::MessageQueue& queue_;
  tov::AnswerBoard& answers_;
  const RunLoop& loop_;
  std::vector<std::uint8_t> signed_in_bytes_;  // a Kerberos sign-in's request and its user, while queued
  std::unordered_map<std::uint64_t, tov::SteadyTime> signed_in_;  // when each sign-in asked
  std::unordered_set<std::uint64_t> asked_;                        // unknown sessions asked about once
  std::set<std::pair<std::uint64_t, std::uint32_t>> wire_trees_;   // (session, tree) connected on the wire
  std::map<std::pair<std::uint64_t, std::uint32_t>, tov::SteadyTime> trees_asked_;  // when each asked
  // The sessions each connection showed in the four above.
  std::unordered_map<tov::Connection, std::vector<std::uint64_t>, tov::ConnectionHash> sessions_on_;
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
  Decider(tov::MessageQueue& queue, tov::AnswerBoard& answers, RunState& run, const RunLoop& loop,
          const CaptureLosses& capture, const tov::StreamFollower& follower)
      : queue_(queue),
        answers_(answers),
        run_(run),
        loop_(loop),
        capture_(capture),
        follower_(follower),
        delay_(loop.live ? loop.decide_delay_ms : 0),
        answer_window_(loop.answer_window_ms),
        watch_due_(loop.watches.size()) {
    if (loop.wire != nullptr) wire_.emplace(*loop.wire);
  }

  void Run() {
    const tov::logs::HoldDebugLines hold;  // written at each batch end
    const tov::SteadyTime start = tov::platform::SteadyNow();
    next_loss_report_ = start + kLossReportEvery;
    ScheduleWatches(start);
    TakeEndedSessions();
    for (;;) {
      // While records wait for their sync, a batch ends once nothing more
      // comes due for a moment: under a steady stream of messages each sync
      // (a wait for the disk) covers many of them, as the 100 ms rule of the
      // data log bounds; otherwise the wait is bounded by the next loss
      // report or watch.
      const tov::SteadyTime until =
          written_ ? tov::platform::SteadyNow() + kBatchGap : std::min(next_loss_report_, next_watch_);
      switch (queue_.PopDue(delay_, until, message_)) {
        case tov::MessageQueue::Taken::Message:
          Decide();
          break;
        case tov::MessageQueue::Taken::TimedOut:
          EndBatch();
          if (loop_.live) FreeSessionsEndedWhileIdle();
          ReportLossesIfDue(tov::platform::SteadyNow());
          TellWatchesIfDue(tov::platform::SteadyNow());
          break;
        case tov::MessageQueue::Taken::Finished:
          EndBatch();
          ReportLosses();
          return;
      }
    }
  }

  Losses losses() const { return {capture_.kernel_dropped.load(std::memory_order_relaxed), queue_.Dropped()}; }

  // Everything counted so far. The capture thread's counts and the queue's
  // are read as they are while it runs, and are final once it has ended.
  RunCounters Counters() const {
    const tov::FollowerCounters& c = follower_.counters();
    const Losses lost = losses();
    const auto data = tov::logs::DataLogStats();
    RunCounters counters{.frames_read = c.frames,
                             .smb2_frames = c.smb_frames,
                             .messages_read = c.messages,
                             .messages_decided = decided_,
                             .records_written = data.written,
                             .records_lost = data.lost,
                             .kernel_dropped = lost.kernel,
                             .queue_dropped = lost.queue,
                             .not_acted_on = c.not_acted_on,
                             .server_queries = loop_.view != nullptr ? loop_.view->QueriesMade() : 0,
                             .server_queries_failed = loop_.view != nullptr ? loop_.view->QueriesFailed() : 0,
                             .encrypted_sessions = run_.EncryptedSessionsNamed.size(),
                             .requests_without_user = run_.RequestsWithoutUser,
                             .entries_taken_over = run_.TakeOvers.total,
                             .unknown_share_requests = run_.UnknownTrees.total,
                             .connections_joined = c.joined,
                             .alerts = run_.MassChanges.AlertsRaised(),
                             .queue_bytes = queue_.BytesInUse(),
                             .decision_lag_seconds = std::chrono::duration<double>(lag_).count()};
    counters.not_acted_on += run_.NotActedOn;
    counters.not_acted_on.Count(tov::Reason::LeftAtStop, queue_.Discarded());
    if (data.last_record_us != 0) counters.last_record_time = static_cast<double>(data.last_record_us) / 1e6;
    counters.alerting = run_.MassChanges.Alerting();
    return counters;
  }

 private:
  void Decide() {
    const tov::QueuedItem& item = message_.item;
    written_ = true;
    FreeSessionsEndedBy(tov::Micros(item.message.meta.time));
    if (item.connection_end) {
      ConnectionClosed(tov::ConnectionEnd{item.message.meta, *item.connection_end}, run_);
      return;
    }
    if (wire_) wire_->See(item.message);
    AwaitSessionOf(item);
    // A request whose response did not come within the delay is decided
    // without one.
    const auto answer = item.awaits_answer ? answers_.Take(item.message, answer_window_) : std::nullopt;
    DispatchMessage(item.message, run_, answer ? &*answer : nullptr);
    run_.MassChanges.Tick(item.message.meta.time.sec);
    ++decided_;
    const tov::SteadyTime now = tov::platform::SteadyNow();
    lag_ = now - message_.arrival;
    tov::logs::DataLogSyncIfDue(now);
    if (now >= next_ended_take_) TakeEndedSessions();
    // A busy stretch may never leave the queue idle: losses and counts are
    // told on time all the same.
    ReportLossesIfDue(now);
    TellWatchesIfDue(now);
  }

  void ScheduleWatches(tov::SteadyTime now) {
    for (std::size_t i = 0; i < watch_due_.size(); ++i) watch_due_[i] = now + loop_.watches[i].every;
    next_watch_ = watch_due_.empty() ? tov::SteadyTime::max() : *std::min_element(watch_due_.begin(), watch_due_.end());
  }

  // One snapshot for every watch that is due; a watch is not told faster
  // than its period, however busy the run.
  void TellWatchesIfDue(tov::SteadyTime now) {
    if (now < next_watch_) return;
    const RunCounters counters = Counters();
    next_watch_ = tov::SteadyTime::max();
    for (std::size_t i = 0; i < watch_due_.size(); ++i) {
      if (now >= watch_due_[i]) {
        loop_.watches[i].see(counters, false);
        watch_due_[i] = now + loop_.watches[i].every;
      }
      next_watch_ = std::min(next_watch_, watch_due_[i]);
    }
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
      SessionEnded(ended_.front().id, tov::ToUtf16(ended_.front().address), run_);
      ended_.pop_front();
    }
  }

  void FreeSessionsEndedWhileIdle() {
    const auto delay_us = std::chrono::duration_cast<std::chrono::microseconds>(delay_).count();
    FreeSessionsEndedBy(tov::platform::Now() * 1000000 - delay_us);
    // A session that went quiet after its alert leaves the metrics once
    // its minute is back under the line, with nothing more to decide.
    run_.MassChanges.Tick((tov::platform::Now() * 1000000 - delay_us) / 1000000);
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
  RunState& run_;
  const RunLoop& loop_;
  const CaptureLosses& capture_;
  const tov::StreamFollower& follower_;
  const milliseconds delay_;
  const milliseconds answer_window_;
  std::vector<tov::SteadyTime> watch_due_;  // of each of loop_.watches
  tov::SteadyTime next_watch_;
  std::optional<WireSessions> wire_;
  std::deque<tov::SessionTimeline::EndedSession> ended_;  // not yet freed, in order
  tov::SteadyTime next_ended_take_;
  tov::QueuedMessage message_;
  bool written_ = false;  // anything decided since the last batch end
  tov::SteadyTime next_loss_report_;
  Losses reported_;
  std::uint64_t decided_ = 0;
  tov::SteadyTime::duration lag_{};  // of the last message decided
};

unsigned long long Count(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// "; what n" for a count that happened at all.
std::string CountedPart(const char* what, std::uint64_t n) {
  return n == 0 ? "" : std::string("; ") + what + " " + std::to_string(n);
}

// One Info line of what the run read, decided, wrote and lost, and every
// reason anything was not acted on.
void WriteSummary(const RunCounters& c) {
  const std::string not_acted_on = c.not_acted_on.Summary();
  const std::string counted = CountedPart("requests of sessions without a known user", c.requests_without_user) +
                              CountedPart("access-table entries taken over", c.entries_taken_over) +
                              CountedPart("file requests on trees of unknown shares", c.unknown_share_requests) +
                              CountedPart("connections joined mid-stream", c.connections_joined) +
                              CountedPart("server queries failed", c.server_queries_failed) +
                              CountedPart("sessions sending encrypted messages", c.encrypted_sessions) +
                              CountedPart("mass-change alerts", c.alerts);
  TOV_ERR_LOG(Info, "TOV_AgentRun",
              "frames read %llu, SMB2 frames %llu, messages decided %llu, records written %llu, records lost %llu, "
              "frames dropped by the kernel %llu and by the queue %llu, encrypted messages %llu, stream gaps %llu, "
              "server queries %llu%s%s%s\n",
              Count(c.frames_read), Count(c.smb2_frames), Count(c.messages_decided), Count(c.records_written),
              Count(c.records_lost), Count(c.kernel_dropped), Count(c.queue_dropped),
              Count(c.not_acted_on[tov::Reason::Encrypted]), Count(c.not_acted_on[tov::Reason::StreamGap]),
              Count(c.server_queries), not_acted_on.empty() ? "" : "; not acted on: ", not_acted_on.c_str(),
              counted.c_str());
}

}  // namespace

int RunAgentLoop(tov::PcapApi& pcap, pcap_t* handle, tov::StreamFollower& follower, RunState& run,
                 const RunLoop& loop) {
  tov::MessageQueue queue(loop.queue_bytes, loop.live ? std::nullopt
                                                      : std::optional(std::chrono::milliseconds(loop.answer_window_ms)));
  tov::AnswerBoard answers(!loop.live);
  QueueSink sink(queue, answers, loop);
  CaptureLosses capture_losses;
  // Blocked before the capture thread starts, so that only the watcher
  // sees the signals.
  std::atomic<bool> stopped{false};
  std::optional<tov::platform::StopSignals> signals;
  if (loop.stop_on_signals) {
    signals.emplace([&] {
      stopped = true;
      pcap.breakloop(handle);
      if (!loop.live) queue.Discard();
    });
  }

  std::atomic<int> status{0};
  std::thread capture([&] {
    status = CaptureRun(pcap, handle, follower, sink, &capture_losses,
                        std::chrono::milliseconds(loop.read_timeout_ms), &stopped);
    queue.Close();
  });
  Decider decider(queue, answers, run, loop, capture_losses, follower);
  decider.Run();
  capture.join();
  signals.reset();
  const RunCounters counters = decider.Counters();
  WriteSummary(counters);
  for (const CountersWatch& watch : loop.watches) watch.see(counters, true);
  return status;
}

}  // namespace tov
