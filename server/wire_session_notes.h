// What the wire tells of the server's sessions, handed to whatever keeps
// them for the decisions: the live view, or the sessions of a run without a
// live server (a state timeline, or nothing but the wire).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/capture_time.h"

namespace tov {

// Whom a sign-in on the wire names.
struct SignInName {
  SignInName() = default;
  // A sign-in's "DOMAIN\\user"; empty when the wire shows no user (a
  // Kerberos ticket the agent could not open).
  explicit SignInName(std::string_view user) : user(user) {}
  // An anonymous or guest sign-in: the server lists it as its guest account.
  static SignInName Guest() {
    SignInName name;
    name.guest = true;
    return name;
  }
  bool Named() const { return guest || !user.empty(); }

  std::string user;
  bool guest = false;
};

class WireSessionNotes {
 public:
  // A successful SESSION_SETUP response captured at `at`: a new session, or
  // a re-authentication of one already signed in, whose user it becomes
  // from then on.
  virtual void NoteWireSession(std::uint64_t session_id, std::string_view client_ip, const SignInName& name,
                               CaptureTime at) = 0;
  virtual void NoteWireLogoff(std::uint64_t session_id, std::string_view client_ip, CaptureTime t) = 0;

 protected:
  ~WireSessionNotes() = default;
};

}  // namespace tov
