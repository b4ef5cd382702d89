// Sessions too short for any query of the server are known from the wire:
// the NTLM sign-in names the user, the successful response makes the
// session, a LOGOFF ends it. Seen in capture order, before the messages
// that need them are decided.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/session_view.h"
#include "smb2/message.h"

class TOV_WireSessions {
 public:
  explicit TOV_WireSessions(tov::SessionView& view) : view_(view) {}

  void See(const tov::smb2::Message& message);

 private:
  tov::SessionView& view_;
  // Users named by sign-ins whose response has not been seen yet.
  std::unordered_map<std::uint64_t, std::string> users_;
};
