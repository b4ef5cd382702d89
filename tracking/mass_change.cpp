/*
 * Keeps a ring of 60 one-second counters for each session, indexed by capture second, with a
 * running total that Advance trims as time moves on. Count advances the session's ring, adds the
 * change and reports a crossing. MassChanges turns each crossing into an error-log line, a JSON
 * alert record and a handover to the starter, and keeps who the session is while its alert lasts.
 * Tick ends the alerts of sessions that have gone quiet, and DropEnded then drops their names.
 */
#include "tracking/mass_change.h"

#include <algorithm>

#include "common/utf.h"
#include "logs/alert_record.h"
#include "logs/logs.h"

namespace tov {
namespace {

// Gives a second's ring slot. In C++, -1 % 60 is -1, so a negative remainder is moved into 0..59:
// -1 gives slot 59.
std::size_t SecondSlot(std::int64_t second) {
  const std::int64_t slot = second % MassChangeCounter::kWindowSeconds;
  return static_cast<std::size_t>(slot < 0 ? slot + MassChangeCounter::kWindowSeconds : slot);
}

}  // namespace

void MassChangeCounter::Advance(Window& w, std::int64_t now) {
  // A second at or before the newest moves nothing, so a late change lands in the newest slot.
  if (now <= w.newest) return;
  // A gap of a whole minute or more leaves nothing of the old counts.
  if (now - w.newest >= kWindowSeconds) {
    w.per_second.fill(0);
    w.total = 0;
  } else {
    // Each second that enters the window reuses the slot of the second 60 before it, and that
    // slot's count leaves the total. With newest 100 and now 102, slots 41 and 42 are cleared.
    for (std::int64_t s = w.newest + 1; s <= now; ++s) {
      std::uint32_t& slot = w.per_second[SecondSlot(s)];
      w.total -= slot;
      slot = 0;
    }
  }
  w.newest = now;
}

MassChangeCounter::Window* MassChangeCounter::Take(std::uint64_t session, std::int64_t now) {
  if (windows_.size() >= kMaxSessions) {
    // Sessions that never logged off (lost frames, a replay without the
    // server's listings) leave only empty minutes behind: those make room.
    std::erase_if(windows_, [now](const auto& kv) {
      // An alerting window is never evicted, so Tick still finds it. A window idle for a minute
      // has a count that is already zero.
      return !kv.second.alerting && now - kv.second.newest >= kWindowSeconds;
    });
    // With no room, the change goes uncounted and is reported as Under.
    if (windows_.size() >= kMaxSessions) return nullptr;
  }
  Window& w = windows_[session];
  // A new window starts at now, so the first Advance does nothing.
  w.newest = now;
  return &w;
}

MassChangeCounter::Outcome MassChangeCounter::Count(std::uint64_t session, std::int64_t now) {
  if (line_ == 0) return Outcome::Under;
  Window* w = nullptr;
  if (const auto it = windows_.find(session); it != windows_.end()) {
    w = &it->second;
  } else if ((w = Take(session, now)) == nullptr) {
    return Outcome::Under;
  }
  Advance(*w, now);
  // An alert whose count fell back to the line is ended before this change is added. A change that
  // takes it above again is then a new crossing.
  if (w->alerting && w->total <= line_) {
    w->alerting = false;
    std::erase(alerting_, session);
  }
  ++w->per_second[SecondSlot(w->newest)];
  ++w->total;
  if (w->total <= line_) return Outcome::Under;
  if (w->alerting) return Outcome::Above;
  w->alerting = true;
  alerting_.push_back(session);
  return Outcome::Crossed;
}

std::uint32_t MassChangeCounter::ChangesOf(std::uint64_t session, std::int64_t now) const {
  const auto it = windows_.find(session);
  if (it == windows_.end()) return 0;
  // Advances a copy, so this const query never moves the stored window.
  Window w = it->second;
  Advance(w, now);
  return w.total;
}

bool MassChangeCounter::Alerting(std::uint64_t session) const {
  const auto it = windows_.find(session);
  return it != windows_.end() && it->second.alerting;
}

void MassChangeCounter::Tick(std::int64_t now) {
  std::erase_if(alerting_, [&](std::uint64_t session) {
    // alerting_ holds only sessions kept in windows_: Take evicts no alerting window, and Forget
    // and Clear drop from both, so at finds each one.
    Window& w = windows_.at(session);
    Advance(w, now);
    if (w.total > line_) return false;
    w.alerting = false;
    return true;
  });
}

void MassChangeCounter::Forget(std::uint64_t session) {
  if (windows_.erase(session) != 0) std::erase(alerting_, session);
}

void MassChangeCounter::Clear() {
  windows_.clear();
  alerting_.clear();
}

void MassChanges::Tick(std::int64_t now) {
  // Every crossing puts its session in named_, so with it empty there is no alert left to end.
  if (named_.empty()) return;
  now_ = std::max(now_, now);
  counter_.Tick(now_);
  DropEnded();
}

void MassChanges::Forget(std::uint64_t session) {
  counter_.Forget(session);
  named_.erase(session);
}

void MassChanges::Clear() {
  counter_.Clear();
  named_.clear();
  alerts_ = 0;
  now_ = 0;
}

std::vector<AlertingSession> MassChanges::Alerting() const {
  std::vector<AlertingSession> sessions;
  for (const auto& [id, named] : named_) {
    if (!counter_.Alerting(id)) continue;
    sessions.push_back(named);
    // The count is taken at now_, the newest second seen, so it may be lower than it was at the
    // crossing.
    sessions.back().changes = counter_.ChangesOf(id, now_);
  }
  std::sort(sessions.begin(), sessions.end(),
            [](const AlertingSession& a, const AlertingSession& b) { return a.session_id < b.session_id; });
  return sessions;
}

void MassChanges::DropEnded() {
  std::erase_if(named_, [this](const auto& kv) { return !counter_.Alerting(kv.first); });
}

void MassChanges::Alert(AlertingSession named, std::int64_t sec, std::int32_t usec) {
  ++alerts_;
  // Names of ended alerts are pruned first, so named_ keeps only sessions still alerting.
  DropEnded();
  const std::uint32_t line = counter_.line();
  TOV_ERR_LOG(Warn, "MassChanges",
              "Session %llu of client %s (%s), user %s, share %s: %u deletes, renames and writes within a minute, "
              "more than [Alert] ChangesPerMinute=%u\n",
              static_cast<unsigned long long>(named.session_id), named.client_ip.c_str(),
              named.client_name.empty() ? "name not known" : named.client_name.c_str(),
              named.user.empty() ? "not known" : named.user.c_str(),
              named.share.empty() ? named.share_path.c_str() : named.share.c_str(), named.changes, line);
  const std::u16string user = ToUtf16(named.user), client_ip = ToUtf16(named.client_ip),
                       client_name = ToUtf16(named.client_name), server_ip = ToUtf16(named.server_ip),
                       share = ToUtf16(named.share), share_path = ToUtf16(named.share_path);
  logs::WriteAlertRecord({.time_sec = sec,
                          .time_usec = usec,
                          .session_id = named.session_id,
                          .user = user,
                          .client_ip = client_ip,
                          .client_name = client_name,
                          .server_ip = server_ip,
                          .share = share,
                          .share_path = share_path,
                          .changes = named.changes,
                          .window_seconds = static_cast<std::uint32_t>(MassChangeCounter::kWindowSeconds),
                          .changes_per_minute = line});
  if (starter_ != nullptr) {
    starter_->Start({.session = named, .time_sec = sec, .time_usec = usec, .changes_per_minute = line});
  }
  // Stored last, after the log line, the record and the starter have read it, because the move
  // empties named.
  named_[named.session_id] = std::move(named);
}

}  // namespace tov
