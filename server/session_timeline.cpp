#include "server/session_timeline.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

#include "common/ascii_case.h"
#include "common/decimal.h"

namespace tov {
namespace {

// The id as the snapshot reads it, so that the timeline's keys and the
// table's SessionId agree.
std::uint64_t SessionIdOf(const StateRow& row) {
  return ParseUnsigned64(row.Property("SessionId").value_or(""));
}
std::pair<std::uint64_t, std::uint64_t> TreeKeyOf(const StateRow& row) {
  const auto number = [&](std::string_view key) {
    return ParseUnsigned64(row.Property(key).value_or(""));
  };
  return {number("session_id"), number("tcon_id")};
}
std::string AddressOf(const StateRow& row) { return std::string(row.Property("ClientComputerName").value_or("")); }

bool ValidAt(const std::optional<std::int64_t>& from, const std::optional<std::int64_t>& until, std::int64_t at) {
  return (!from || *from <= at) && (!until || at < *until);
}

// A refresh that started within this time after a wire session's setup
// might have read the server's table before the session was entered in it
// (the setup time may be taken from the request rather than the response),
// so only later refreshes can end it.
constexpr std::int64_t kWireSetupGraceUs = 1000000;

constexpr std::size_t kMaxSpellings = 65536;
constexpr std::size_t kMaxEndedKept = 65536;

}  // namespace

void SessionTimeline::Apply(Refresh refresh, const std::vector<StateRow>& rows, const std::vector<StateRow>& trees) {
  ApplyTrees(refresh, trees);
  std::map<std::pair<std::uint64_t, std::string>, const StateRow*> listed;
  for (const StateRow& row : rows) listed.emplace(std::pair(SessionIdOf(row), AddressOf(row)), &row);
  // Earlier refreshes were weighed when they came, or when the session was
  // noted: only this one can end a wire session now.
  for (WireSession& w : wire_) {
    if (w.until_us || refresh.start_us <= w.setup_us + kWireSetupGraceUs) continue;
    if (listed.contains({w.id, w.address})) continue;
    w.until_us = refresh.end_us;
    NoteEnded(w.id, w.address, refresh.end_us);
  }

  for (const auto& [key, row] : listed) LearnSpelling(key.first, key.second, *row);
  for (ServerRow& r : rows_) {
    if (r.until_us) continue;
    const auto it = listed.find({r.id, r.address});
    if (it == listed.end()) {
      r.until_us = refresh.end_us;
      NoteEnded(r.id, r.address, refresh.end_us);
      continue;
    }
    r.row = *it->second;
    r.last_listed_us = refresh.start_us;
    listed.erase(it);
  }
  // What is left was not listed by the refresh before; without one, the
  // session may be as old as anything.
  const std::optional<std::int64_t> from =
      refreshes_.empty() ? std::nullopt : std::optional<std::int64_t>(refreshes_.back().start_us);
  for (const StateRow& row : rows) {
    const auto it = listed.find({SessionIdOf(row), AddressOf(row)});
    if (it == listed.end() || it->second != &row) continue;  // known, or a repeat within the listing
    rows_.push_back(ServerRow{it->first.first, it->first.second, row, from, std::nullopt, refresh.start_us,
                              refresh.start_us});
  }
  refreshes_.push_back(refresh);
}

void SessionTimeline::ApplyTrees(const Refresh& refresh, const std::vector<StateRow>& trees) {
  std::map<std::pair<std::uint64_t, std::uint64_t>, const StateRow*> listed;
  for (const StateRow& row : trees) listed.emplace(TreeKeyOf(row), &row);
  for (TreeRow& t : trees_) {
    if (t.until_us) continue;
    const auto it = listed.find(t.key);
    if (it == listed.end()) {
      t.until_us = refresh.end_us;
      continue;
    }
    t.row = *it->second;
    listed.erase(it);
  }
  // A tree first listed now may have been connected at any time since the
  // refresh before; without one, before the agent started.
  const std::optional<std::int64_t> from =
      refreshes_.empty() ? std::nullopt : std::optional<std::int64_t>(refreshes_.back().start_us);
  for (const auto& [key, row] : listed) trees_.push_back(TreeRow{key, *row, from, std::nullopt});
}

void SessionTimeline::LearnSpelling(std::uint64_t id, std::string_view address, const StateRow& row) {
  const auto listed_user = row.Property("ClientUserName");
  if (!listed_user || listed_user->empty()) return;
  for (const WireSession& w : wire_) {
    if (w.id != id || w.address != address || w.user.empty()) continue;
    // Forged sign-ins must not grow the table without end.
    if (spellings_.size() >= kMaxSpellings && !spellings_.contains(w.user)) spellings_.clear();
    spellings_[w.user] = std::string(*listed_user);
  }
}

std::string SessionTimeline::Spelling(const std::string& wire_user) const {
  if (const auto it = spellings_.find(wire_user); it != spellings_.end()) return it->second;
  const std::size_t separator = wire_user.find('\\');
  if (separator == std::string::npos) return wire_user;
  const std::string_view domain = std::string_view(wire_user).substr(0, separator);
  const bool local = std::any_of(local_domains_.begin(), local_domains_.end(),
                                 [&](const std::string& d) { return EqualIgnoringAsciiCase(d, domain); });
  return local ? wire_user.substr(separator + 1) : wire_user;
}

bool SessionTimeline::ListedBy(std::uint64_t id, std::string_view address, const Refresh& refresh) const {
  return std::any_of(rows_.begin(), rows_.end(), [&](const ServerRow& r) {
    return r.id == id && r.address == address && r.first_listed_us <= refresh.start_us &&
           refresh.start_us <= r.last_listed_us;
  });
}

void SessionTimeline::EndByLaterRefreshes(WireSession& wire) const {
  const auto later = std::upper_bound(refreshes_.begin(), refreshes_.end(), wire.setup_us + kWireSetupGraceUs,
                                      [](std::int64_t at, const Refresh& r) { return at < r.start_us; });
  for (auto it = later; it != refreshes_.end(); ++it) {
    if (ListedBy(wire.id, wire.address, *it)) continue;
    wire.until_us = it->end_us;
    return;
  }
}

void SessionTimeline::NoteWireSession(std::uint64_t session_id, std::string_view client_ip, std::string_view user,
                                      std::int64_t setup_us) {
  WireSession wire{session_id, std::string(client_ip), std::string(user), setup_us, std::nullopt};
  EndByLaterRefreshes(wire);  // the note may come after refreshes that already missed it
  wire_.push_back(std::move(wire));
  // A listing may have named the session before the wire's note came.
  for (const ServerRow& r : rows_) {
    if (r.id == session_id && r.address == client_ip) LearnSpelling(r.id, r.address, r.row);
  }
}

// Bounded: ended sessions nobody takes (no decision thread) must not grow
// without end.
void SessionTimeline::NoteEnded(std::uint64_t id, const std::string& address, std::int64_t at_us) {
  if (ended_.size() >= kMaxEndedKept) ended_.erase(ended_.begin());
  ended_.push_back({id, address, at_us});
}

void SessionTimeline::NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, std::int64_t at_us) {
  // The LOGOFF request itself still belongs to its session.
  const std::int64_t end = at_us + 1;
  for (WireSession& w : wire_) {
    if (w.id != session_id || w.address != client_ip || w.setup_us > at_us) continue;
    w.until_us = w.until_us ? std::min(*w.until_us, end) : end;
  }
}

bool SessionTimeline::CoveredByServer(const WireSession& wire, std::int64_t at_us) const {
  return std::any_of(rows_.begin(), rows_.end(), [&](const ServerRow& r) {
    return r.id == wire.id && r.address == wire.address && ValidAt(r.from_us, r.until_us, at_us);
  });
}

void SessionTimeline::Visit(std::int64_t at_us, RowVisitor& visitor) const {
  for (const ServerRow& r : rows_) {
    if (ValidAt(r.from_us, r.until_us, at_us) && !visitor.Row(r.row)) return;
  }
  for (const WireSession& w : wire_) {
    // Without a user (Kerberos) the wire says nothing a record could carry.
    if (w.user.empty() || !ValidAt(w.setup_us, w.until_us, at_us) || CoveredByServer(w, at_us)) continue;
    StateRow row;
    row.Set("SessionId", std::to_string(w.id));
    row.Set("ClientComputerName", w.address);
    row.Set("ClientUserName", Spelling(w.user));
    row.Set("SecondsExists", std::to_string((at_us - w.setup_us) / 1000000));
    if (!visitor.Row(row)) return;
  }
}

void SessionTimeline::VisitTrees(std::int64_t at_us, RowVisitor& visitor) const {
  for (const TreeRow& t : trees_) {
    if (ValidAt(t.from_us, t.until_us, at_us) && !visitor.Row(t.row)) return;
  }
}

void SessionTimeline::Forget(std::int64_t before_us) {
  std::erase_if(rows_, [&](const ServerRow& r) { return r.until_us && *r.until_us < before_us; });
  std::erase_if(trees_, [&](const TreeRow& t) { return t.until_us && *t.until_us < before_us; });
  std::erase_if(wire_, [&](const WireSession& w) { return w.until_us && *w.until_us < before_us; });
  // The last refresh stays: it is the start of the next new row.
  while (refreshes_.size() > 1 && refreshes_.front().end_us < before_us) refreshes_.pop_front();
}

std::set<std::pair<std::uint64_t, std::uint64_t>> SessionTimeline::TreeKeys() const {
  std::set<std::pair<std::uint64_t, std::uint64_t>> keys;
  for (const TreeRow& t : trees_) keys.insert(t.key);
  return keys;
}

std::unordered_set<std::uint64_t> SessionTimeline::SessionIds() const {
  std::unordered_set<std::uint64_t> ids;
  for (const ServerRow& r : rows_) ids.insert(r.id);
  for (const WireSession& w : wire_) ids.insert(w.id);
  return ids;
}

}  // namespace tov
