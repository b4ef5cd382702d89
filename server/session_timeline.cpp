#include "server/session_timeline.h"

#include <algorithm>
#include <cctype>
#include <limits>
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

// The row with another user, every other property kept.
StateRow WithUser(const StateRow& row, const std::string& user) {
  StateRow out;
  out.properties.reserve(row.properties.size() + 1);
  for (const auto& [key, value] : row.properties) {
    if (key != "ClientUserName") out.properties.emplace_back(key, value);
  }
  out.Set("ClientUserName", user);
  return out;
}

// A refresh that started within this time after a wire session's setup
// might have read the server's table before the session was entered in it
// (the setup time may be taken from the request rather than the response),
// so only later refreshes can end it.
constexpr std::int64_t kWireSetupGraceUs = 1000000;

constexpr std::size_t kMaxSpellings = 65536;
constexpr std::size_t kMaxEndedKept = 65536;
// A session signing in again and again (a forger's) keeps its first sign-in
// and its latest ones.
constexpr std::size_t kMaxSignInsKept = 16;

constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();

}  // namespace

void SessionTimeline::Apply(Refresh refresh, const std::vector<StateRow>& rows, const std::vector<StateRow>& trees) {
  ApplyTrees(refresh, trees);
  std::map<std::pair<std::uint64_t, std::string>, const StateRow*> listed;
  for (const StateRow& row : rows) listed.emplace(std::pair(SessionIdOf(row), AddressOf(row)), &row);
  // Earlier refreshes were weighed when they came, or when the session was
  // noted: only this one can end a wire session now.
  for (auto& [address, sessions] : wire_) {
    for (WireSession& w : sessions) {
      if (w.until_us || refresh.start_us <= w.setup_us + kWireSetupGraceUs) continue;
      if (listed.contains({w.id, w.address})) continue;
      w.until_us = refresh.end_us;
      NoteEnded(w.id, w.address, refresh.end_us);
    }
  }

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
    r.last_listed_end_us = refresh.end_us;
    LearnSpelling(r);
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
                              refresh.start_us, refresh.end_us});
    LearnSpelling(rows_.back());
  }
  refreshes_.push_back(refresh);
}

void SessionTimeline::AddRecordedRow(const StateRow& row, std::optional<std::int64_t> from_us,
                                     std::optional<std::int64_t> until_us) {
  const std::int64_t listed_from = from_us.value_or(kEarliest);
  rows_.push_back(ServerRow{SessionIdOf(row), AddressOf(row), row, from_us, until_us, listed_from, listed_from,
                            until_us.value_or(kLatest)});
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

// The sign-in a listing that may have read the server from `from_us` to
// `until_us` shows: the last one before its end, unless the session signed
// in again within that time (the listing may show either user then).
const SessionTimeline::SignIn* SessionTimeline::SignInListed(const WireSession& wire, std::int64_t from_us,
                                                             std::int64_t until_us) {
  const SignIn* shown = nullptr;
  for (const SignIn& s : wire.sign_ins) {
    if (s.at_us > until_us) break;
    if (s.at_us > from_us && shown != nullptr) return nullptr;
    shown = &s;
  }
  return shown;
}

const SessionTimeline::SignIn* SessionTimeline::LastNamedSignIn(const WireSession& wire, std::int64_t at_us) {
  const SignIn* last = nullptr;
  for (const SignIn& s : wire.sign_ins) {
    if (s.at_us > at_us) break;
    if (s.name.Named()) last = &s;
  }
  return last;
}

void SessionTimeline::LearnSpelling(const ServerRow& row) {
  const auto listed_user = row.row.Property("ClientUserName");
  if (!listed_user || listed_user->empty()) return;
  const WireSessions* sessions = WireOf(row.address);
  if (sessions == nullptr) return;
  for (const WireSession& w : *sessions) {
    if (w.id != row.id) continue;
    const SignIn* shown = SignInListed(w, row.last_listed_us, row.last_listed_end_us);
    // The guest account needs no spelling; an unopened Kerberos ticket shows no name.
    if (shown == nullptr || shown->name.guest || shown->name.user.empty()) continue;
    // Forged sign-ins must not grow the table without end.
    if (spellings_.size() >= kMaxSpellings && !spellings_.contains(shown->name.user)) spellings_.clear();
    spellings_[shown->name.user] = Taught{std::string(*listed_user), row.id, row.address, row.last_listed_end_us};
  }
}

// A listing may have named the session before the wire's note came.
void SessionTimeline::RelearnFrom(std::uint64_t id, std::string_view address) {
  for (const ServerRow& r : rows_) {
    if (r.id == id && r.address == address) LearnSpelling(r);
  }
}

std::string SessionTimeline::Spelling(const std::string& wire_user) const {
  if (const auto it = spellings_.find(wire_user); it != spellings_.end()) return it->second.listed_user;
  const std::size_t separator = wire_user.find('\\');
  if (separator == std::string::npos) return PrincipalSpelling(wire_user);
  const std::string_view domain = std::string_view(wire_user).substr(0, separator);
  const bool local = std::any_of(accounts_.local_domains.begin(), accounts_.local_domains.end(),
                                 [&](const std::string& d) { return EqualIgnoringAsciiCase(d, domain); });
  return local ? wire_user.substr(separator + 1) : wire_user;
}

// "user@REALM" of the server's own realm is the realm's domain user, as the
// server lists it; any other text is a name as it is.
std::string SessionTimeline::PrincipalSpelling(const std::string& wire_user) const {
  const std::size_t at = wire_user.rfind('@');
  if (at == std::string::npos || at == 0 || accounts_.realm.empty() || accounts_.realm_domain.empty() ||
      !EqualIgnoringAsciiCase(std::string_view(wire_user).substr(at + 1), accounts_.realm)) {
    return wire_user;
  }
  return Spelling(accounts_.realm_domain + "\\" + wire_user.substr(0, at));
}

std::string SessionTimeline::SpellingOf(const SignInName& name) const {
  return name.guest ? accounts_.guest_account : Spelling(name.user);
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

SessionTimeline::WireSession* SessionTimeline::OpenWireSession(std::uint64_t id, std::string_view address,
                                                               std::int64_t at_us) {
  if (WireSessions* sessions = WireOf(address)) {
    for (WireSession& w : *sessions) {
      if (w.id == id && ValidAt(w.setup_us, w.until_us, at_us)) return &w;
    }
  }
  return nullptr;
}

const SessionTimeline::WireSession* SessionTimeline::WireSessionAt(std::uint64_t id, std::string_view address,
                                                                   std::int64_t at_us) const {
  if (const WireSessions* sessions = WireOf(address)) {
    for (const WireSession& w : *sessions) {
      if (w.id == id && ValidAt(w.setup_us, w.until_us, at_us)) return &w;
    }
  }
  return nullptr;
}

SessionTimeline::WireSessions* SessionTimeline::WireOf(std::string_view address) {
  const auto it = wire_.find(address);
  return it == wire_.end() ? nullptr : &it->second;
}

const SessionTimeline::WireSessions* SessionTimeline::WireOf(std::string_view address) const {
  const auto it = wire_.find(address);
  return it == wire_.end() ? nullptr : &it->second;
}

void SessionTimeline::NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                                      std::int64_t at_us) {
  if (WireSession* open = OpenWireSession(session_id, client_ip, at_us)) {
    NoteReauthentication(*open, name, at_us);
    return;
  }
  WireSession wire{session_id, std::string(client_ip), at_us, std::nullopt, {SignIn{at_us, name}}};
  // The note may come after refreshes that already missed it: such a
  // session has ended, and what the decisions keep of it goes as well.
  EndByLaterRefreshes(wire);
  if (wire.until_us) NoteEnded(wire.id, wire.address, *wire.until_us);
  wire_[wire.address].push_back(std::move(wire));
  RelearnFrom(session_id, client_ip);
}

// What a listing ending after the re-authentication taught may name the new
// user under the old sign-in name: it goes, and is learned again from what
// the listings can be trusted to show.
void SessionTimeline::NoteReauthentication(WireSession& wire, const SignInName& name, std::int64_t at_us) {
  if (wire.sign_ins.size() >= kMaxSignInsKept) wire.sign_ins.erase(wire.sign_ins.begin() + 1);
  wire.sign_ins.push_back(SignIn{at_us, name});
  if (name.Named()) reauthenticated_.insert(wire.id);
  std::erase_if(spellings_, [&](const auto& entry) {
    const Taught& t = entry.second;
    return t.id == wire.id && t.address == wire.address && t.listed_until_us >= at_us;
  });
  RelearnFrom(wire.id, wire.address);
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
  WireSessions* sessions = WireOf(client_ip);
  if (sessions == nullptr) return;
  for (WireSession& w : *sessions) {
    if (w.id != session_id || w.setup_us > at_us) continue;
    w.until_us = w.until_us ? std::min(*w.until_us, end) : end;
  }
}

// The user of a server row of a session re-authenticated on the wire, when
// it is not the row's own: after a re-authentication, that sign-in's; and
// before one, the earlier sign-in's when the row's last listing may already
// show the later user.
std::optional<std::string> SessionTimeline::UserAfterReauthentication(const ServerRow& row, std::int64_t at_us) const {
  const WireSession* wire = WireSessionAt(row.id, row.address, at_us);
  if (wire == nullptr) return std::nullopt;
  const SignIn* in_effect = LastNamedSignIn(*wire, at_us);
  if (in_effect == nullptr) return std::nullopt;
  const bool after_first = in_effect != &wire->sign_ins.front();
  const auto next = std::find_if(wire->sign_ins.begin(), wire->sign_ins.end(),
                                 [&](const SignIn& s) { return s.at_us > at_us && s.name.Named(); });
  const bool listed_after_next = next != wire->sign_ins.end() && row.last_listed_end_us >= next->at_us;
  if (!after_first && !listed_after_next) return std::nullopt;
  return SpellingOf(in_effect->name);
}

void SessionTimeline::Visit(std::int64_t at_us, RowVisitor& visitor) const {
  for (const ServerRow& r : rows_) {
    if (!ValidAt(r.from_us, r.until_us, at_us)) continue;
    const bool reauthenticated = !reauthenticated_.empty() && reauthenticated_.contains(r.id);
    const auto user = reauthenticated ? UserAfterReauthentication(r, at_us) : std::nullopt;
    if (!(user ? visitor.Row(WithUser(r.row, *user)) : visitor.Row(r.row))) return;
  }
  // The sessions the server's rows cover now, sorted once the first wire
  // session needs them, so that each wire session costs a search rather
  // than a pass over every row.
  std::vector<std::pair<std::uint64_t, const std::string*>> covered;
  bool covered_known = false;
  const auto is_covered = [&](const WireSession& w) {
    if (!covered_known) {
      for (const ServerRow& r : rows_) {
        if (ValidAt(r.from_us, r.until_us, at_us)) covered.emplace_back(r.id, &r.address);
      }
      std::sort(covered.begin(), covered.end());
      covered_known = true;
    }
    auto it = std::lower_bound(covered.begin(), covered.end(), std::pair<std::uint64_t, const std::string*>(w.id, nullptr));
    for (; it != covered.end() && it->first == w.id; ++it) {
      if (*it->second == w.address) return true;
    }
    return false;
  };
  // Each row of the wire is made for the visit: those of other clients are
  // not looked at when the visitor takes one client's only.
  const auto visit = [&](const WireSessions& sessions) {
    for (const WireSession& w : sessions) {
      if (!ValidAt(w.setup_us, w.until_us, at_us)) continue;
      // Without a user (an unopened Kerberos ticket) the wire says nothing a record could carry.
      const SignIn* in_effect = LastNamedSignIn(w, at_us);
      if (in_effect == nullptr || is_covered(w)) continue;
      StateRow row;
      row.Set("SessionId", std::to_string(w.id));
      row.Set("ClientComputerName", w.address);
      row.Set("ClientUserName", SpellingOf(in_effect->name));
      row.Set("SecondsExists", std::to_string((at_us - w.setup_us) / 1000000));
      if (!visitor.Row(row)) return false;
    }
    return true;
  };
  if (const std::optional<std::string_view> only_client = visitor.OnlyClient()) {
    if (const WireSessions* sessions = WireOf(*only_client)) visit(*sessions);
    return;
  }
  for (const auto& [address, sessions] : wire_) {
    if (!visit(sessions)) return;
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
  for (auto it = wire_.begin(); it != wire_.end();) {
    std::erase_if(it->second, [&](const WireSession& w) { return w.until_us && *w.until_us < before_us; });
    it = it->second.empty() ? wire_.erase(it) : std::next(it);
  }
  if (!reauthenticated_.empty()) {
    std::unordered_set<std::uint64_t> kept;
    ForEachWireSession([&](const WireSession& w) { kept.insert(w.id); });
    std::erase_if(reauthenticated_, [&](std::uint64_t id) { return !kept.contains(id); });
  }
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
  ForEachWireSession([&](const WireSession& w) { ids.insert(w.id); });
  return ids;
}

}  // namespace tov
