// Sessions too short for any query of the server are known from the wire:
// the NTLM sign-in names the user, the successful response makes the
// session (or, on a session already signed in, re-authenticates it), a
// LOGOFF ends it. Seen in capture order, before the messages that need them
// are decided.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "server/wire_session_notes.h"
#include "smb2/message.h"

class TOV_WireSessions {
 public:
  explicit TOV_WireSessions(tov::WireSessionNotes& notes) : notes_(notes) {}

  void See(const tov::smb2::Message& message);

 private:
  tov::WireSessionNotes& notes_;
  // Names given by sign-ins whose response has not been seen yet.
  std::unordered_map<std::uint64_t, tov::SignInName> names_;
};
