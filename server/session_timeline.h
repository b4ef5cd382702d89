// The server's sessions and tree connects over time, as a run of queries
// listed them, plus the sessions the wire announced. A frame is matched
// against the sessions known at its own capture time, so a session that
// ended before the frame was decided still gives it its session.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/state_source.h"

namespace tov {

// Not thread-safe: SessionView guards it. Times are microseconds since the
// epoch, the base of capture times.
class SessionTimeline {
 public:
  // The names under which the server's own accounts sign in as a domain
  // (its workgroup and NetBIOS name, any case): a wire user of one of them
  // is written without it, as Samba lists local accounts.
  void SetLocalDomains(std::vector<std::string> domains) { local_domains_ = std::move(domains); }

  // A successful query of the server's sessions: when it started and ended.
  struct Refresh {
    std::int64_t start_us = 0;
    std::int64_t end_us = 0;
  };

  // The rows a refresh listed: sessions, and the tree connects of the same
  // listing. A row (a session by its id and client address, a tree connect
  // by its session id and tree id) is valid from just after the last
  // refresh before its first listing that did not list it (open when there
  // was none) to just before the end of the first refresh after its last
  // listing that does not list it (open while it is listed). Its properties
  // are those of its latest listing.
  void Apply(Refresh refresh, const std::vector<StateRow>& rows, const std::vector<StateRow>& trees = {});

  // A session the wire announced (a successful SESSION_SETUP, captured at
  // `setup_us`, and the user of its NTLM sign-in). It ends at its LOGOFF or
  // at the first refresh after it that does not list it.
  void NoteWireSession(std::uint64_t session_id, std::string_view client_ip, std::string_view user,
                       std::int64_t setup_us);
  void NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, std::int64_t at_us);

  // The server's rows valid at `at_us`, then the wire sessions with a user
  // that no server row of the same id and address covers then. A wire
  // user is spelled as the server spelled it for another session of the
  // same sign-in name, else without a local domain.
  void Visit(std::int64_t at_us, RowVisitor& visitor) const;

  // The tree connects valid at `at_us`, under smbstatus's keys.
  void VisitTrees(std::int64_t at_us, RowVisitor& visitor) const;

  // How a sign-in name is written in the records.
  std::string Spelling(const std::string& wire_user) const;

  // Drops what ended before `before_us`.
  void Forget(std::int64_t before_us);

  // Every session id the timeline holds, ended ones included.
  std::unordered_set<std::uint64_t> SessionIds() const;
  // Every (session id, tree id) of a tree connect it holds, ended ones included.
  std::set<std::pair<std::uint64_t, std::uint64_t>> TreeKeys() const;

  // A session a refresh no longer listed: it ended at `at_us`.
  struct EndedSession {
    std::uint64_t id = 0;
    std::string address;
    std::int64_t at_us = 0;
  };
  // The sessions that ended since the last call, in the order they ended.
  std::vector<EndedSession> TakeEnded() { return std::exchange(ended_, {}); }

 private:
  struct ServerRow {
    std::uint64_t id = 0;
    std::string address;
    StateRow row;
    std::optional<std::int64_t> from_us;
    std::optional<std::int64_t> until_us;
    std::int64_t first_listed_us = 0;  // start of the first refresh that listed it
    std::int64_t last_listed_us = 0;   // and of the last one
  };
  struct TreeRow {
    std::pair<std::uint64_t, std::uint64_t> key;  // session id, tree id
    StateRow row;
    std::optional<std::int64_t> from_us;
    std::optional<std::int64_t> until_us;
  };
  struct WireSession {
    std::uint64_t id = 0;
    std::string address;
    std::string user;
    std::int64_t setup_us = 0;
    std::optional<std::int64_t> until_us;
  };

  void ApplyTrees(const Refresh& refresh, const std::vector<StateRow>& trees);
  bool ListedBy(std::uint64_t id, std::string_view address, const Refresh& refresh) const;
  void NoteEnded(std::uint64_t id, const std::string& address, std::int64_t at_us);
  void LearnSpelling(std::uint64_t id, std::string_view address, const StateRow& row);
  bool CoveredByServer(const WireSession& wire, std::int64_t at_us) const;
  void EndByLaterRefreshes(WireSession& wire) const;

  std::vector<ServerRow> rows_;
  std::vector<TreeRow> trees_;
  std::vector<WireSession> wire_;
  std::deque<Refresh> refreshes_;  // in order; kept to end wire sessions noted late
  std::vector<std::string> local_domains_;
  // Sign-in name ("DOMAIN\\user") -> the server's name for that account,
  // learned from sessions both the wire and a listing named.
  std::unordered_map<std::string, std::string> spellings_;
  std::vector<EndedSession> ended_;
};

}  // namespace tov
