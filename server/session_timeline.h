// The server's sessions and tree connects over time, as a run of queries
// listed them (or a state timeline recorded them), plus the sessions the
// wire announced. A frame is matched
// against the sessions known at its own capture time, so a session that
// ended before the frame was decided still gives it its session.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/state_source.h"
#include "server/wire_session_notes.h"

namespace tov {

// How the server names its own accounts.
struct AccountNames {
  // The names under which the server's own accounts sign in as a domain
  // (its workgroup and NetBIOS name, any case): a wire user of one of them
  // is written without it, as Samba lists local accounts.
  std::vector<std::string> local_domains;
  // The account the server lists an anonymous or guest session as.
  std::string guest_account = "nobody";
  // The server's Kerberos realm and the domain its principals are accounts
  // of: an NTLM user sent as "user@realm" (no domain) is that domain's user.
  std::string realm;
  std::string realm_domain;
};

// Not thread-safe: its owner guards it. Times are microseconds since the
// epoch, the base of capture times.
//
// One rule names a session's user at a capture time: its last sign-in seen
// on the wire by then (the first, or a re-authentication) as the server
// spells that sign-in; before any sign-in seen, or for a sign-in whose user
// the wire does not show (a Kerberos ticket without the keytab), the server's row of that time.
// Without a re-authentication the server's row is the server's spelling of
// the sign-in, and is given as it is.
class SessionTimeline {
 public:
  void SetAccountNames(AccountNames names) { accounts_ = std::move(names); }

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

  // A session row a state timeline recorded, valid from `from_us` to before
  // `until_us` (open when missing), listed at any time within them.
  void AddRecordedRow(const StateRow& row, std::optional<std::int64_t> from_us, std::optional<std::int64_t> until_us);

  // A successful sign-in on the wire, captured at `at_us`: a new session,
  // or a re-authentication of one the wire showed and that has not ended.
  // A session ends at its LOGOFF or at the first refresh after its first
  // sign-in that does not list it.
  void NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                       std::int64_t at_us);
  void NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, std::int64_t at_us);

  // The server's rows valid at `at_us` (each with the user the rule above
  // gives), then the wire sessions with a named sign-in that no server row
  // of the same id and address covers then.
  void Visit(std::int64_t at_us, RowVisitor& visitor) const;

  // The tree connects valid at `at_us`, under smbstatus's keys.
  void VisitTrees(std::int64_t at_us, RowVisitor& visitor) const;

  // How a sign-in name is written in the records: as the server listed
  // that sign-in name for a session, else without a local domain.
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
  std::string PrincipalSpelling(const std::string& wire_user) const;
  struct ServerRow {
    std::uint64_t id = 0;
    std::string address;
    StateRow row;
    std::optional<std::int64_t> from_us;
    std::optional<std::int64_t> until_us;
    std::int64_t first_listed_us = 0;  // start of the first refresh that listed it
    std::int64_t last_listed_us = 0;   // and of the last one
    std::int64_t last_listed_end_us = 0;
    // A recorded row was listed at some time from its start to its end.
  };
  struct TreeRow {
    std::pair<std::uint64_t, std::uint64_t> key;  // session id, tree id
    StateRow row;
    std::optional<std::int64_t> from_us;
    std::optional<std::int64_t> until_us;
  };
  struct SignIn {
    std::int64_t at_us = 0;
    SignInName name;
  };
  struct WireSession {
    std::uint64_t id = 0;
    std::string address;
    std::int64_t setup_us = 0;
    std::optional<std::int64_t> until_us;
    std::vector<SignIn> sign_ins;  // the first, then each re-authentication, in capture order
  };
  // A spelling and the listing that taught it, so that a re-authentication
  // the listing may have shown instead can take it back.
  struct Taught {
    std::string listed_user;
    std::uint64_t id = 0;
    std::string address;
    std::int64_t listed_until_us = 0;
  };

  void ApplyTrees(const Refresh& refresh, const std::vector<StateRow>& trees);
  bool ListedBy(std::uint64_t id, std::string_view address, const Refresh& refresh) const;
  void NoteEnded(std::uint64_t id, const std::string& address, std::int64_t at_us);
  void LearnSpelling(const ServerRow& row);
  void RelearnFrom(std::uint64_t id, std::string_view address);
  void NoteReauthentication(WireSession& wire, const SignInName& name, std::int64_t at_us);
  WireSession* OpenWireSession(std::uint64_t id, std::string_view address, std::int64_t at_us);
  const WireSession* WireSessionAt(std::uint64_t id, std::string_view address, std::int64_t at_us) const;
  std::optional<std::string> UserAfterReauthentication(const ServerRow& row, std::int64_t at_us) const;
  std::string SpellingOf(const SignInName& name) const;
  void EndByLaterRefreshes(WireSession& wire) const;
  static const SignIn* SignInListed(const WireSession& wire, std::int64_t from_us, std::int64_t until_us);
  static const SignIn* LastNamedSignIn(const WireSession& wire, std::int64_t at_us);

  std::vector<ServerRow> rows_;
  std::vector<TreeRow> trees_;
  // By client address, in address order: a decision looks up its own
  // client's sessions, and a busy server keeps thousands of ended short
  // sessions for ten minutes.
  using WireSessions = std::vector<WireSession>;
  WireSessions* WireOf(std::string_view address);
  const WireSessions* WireOf(std::string_view address) const;
  template <class F>
  void ForEachWireSession(F&& f) const {
    for (const auto& [address, sessions] : wire_) {
      for (const WireSession& w : sessions) f(w);
    }
  }
  std::map<std::string, WireSessions, std::less<>> wire_;
  // Sessions the wire saw sign in again with a named user: only their
  // server rows are looked at twice.
  std::unordered_set<std::uint64_t> reauthenticated_;
  std::deque<Refresh> refreshes_;  // in order; kept to end wire sessions noted late
  AccountNames accounts_;
  // Sign-in name ("DOMAIN\\user") -> the server's name for that account,
  // learned from sessions both the wire and a listing named.
  std::unordered_map<std::string, Taught> spellings_;
  std::vector<EndedSession> ended_;
};

}  // namespace tov
