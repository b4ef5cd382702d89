// Sessions too short for any query of the server are known from the wire:
// the NTLM sign-in names the user (a Kerberos one when the server's keytab
// opened its ticket), the successful response makes the
// session (or, on a session already signed in, re-authenticates it), a
// LOGOFF ends it. Seen in capture order, before the messages that need them
// are decided.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "capture/message.h"
#include "server/wire_session_notes.h"
#include "smb2/message.h"

namespace tov {

class WireSessions {
 public:
  explicit WireSessions(tov::WireSessionNotes& notes) : notes_(notes) {}

  void See(const tov::smb2::Message& message);

 private:
  // A sign-in in progress: its connection and the session its request
  // names (0 before the server has answered one of its requests).
  struct SignInKey {
    tov::Connection connection;
    std::uint64_t session_id = 0;
    bool operator==(const SignInKey&) const = default;
  };
  struct SignInKeyHash {
    std::size_t operator()(const SignInKey& k) const {
      return tov::ConnectionHash{}(k.connection) ^ static_cast<std::size_t>(k.session_id * 0x9E3779B97F4A7C15ull);
    }
  };
  using PendingNames = std::unordered_map<SignInKey, tov::SignInName, SignInKeyHash>;
  PendingNames::iterator PendingName(const tov::Connection& connection, std::uint64_t session_id);

  tov::WireSessionNotes& notes_;
  // Names given by sign-ins whose response has not been seen yet.
  PendingNames names_;
};

}  // namespace tov
