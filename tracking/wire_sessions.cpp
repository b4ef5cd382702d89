#include "tracking/wire_sessions.h"

#include <optional>
#include <variant>

#include "common/address_text.h"
#include "smb2/ntlmssp.h"
#include "smb2/status.h"

namespace tov {

namespace {

// Sign-ins never answered (a forger's, or lost frames) must not grow the
// pending names without end.
constexpr std::size_t kMaxPendingSignIns = 65536;

std::optional<tov::SignInName> NameOf(const smb2::SessionSetupRequest& setup) {
  if (!setup.kerberos_client.empty()) {
    return tov::SignInName(std::string(setup.kerberos_client.begin(), setup.kerberos_client.end()));
  }
  if (!setup.user) return std::nullopt;
  return setup.user->anonymous ? tov::SignInName::Guest() : tov::SignInName(smb2::NtlmUserName(*setup.user));
}

// The server's answer has the last word: a name it took as its guest (a
// mapped unknown user) or as anonymous is listed as the guest account.
tov::SignInName AnsweredName(tov::SignInName asked, const smb2::SessionSetupResponse& response) {
  if ((response.session_flags & (smb2::kSessionFlagIsGuest | smb2::kSessionFlagIsNull)) != 0) {
    return tov::SignInName::Guest();
  }
  return asked;
}

}  // namespace

// Session ids are the server's: two clients signing in at once may both
// name session 0, and a copy of a session may name the same id elsewhere.
// The first response names the session that its request (session 0) opened.
WireSessions::PendingNames::iterator WireSessions::PendingName(const tov::Connection& connection,
                                                                     std::uint64_t session_id) {
  if (const auto it = names_.find({connection, session_id}); it != names_.end()) return it;
  return names_.find({connection, 0});
}

void WireSessions::See(const smb2::Message& message) {
  const std::uint64_t session_id = message.header.SessionId;
  const tov::CaptureTime t = message.meta.time;
  const tov::Connection connection = tov::ConnectionOf(message.meta);
  if (const auto* setup = std::get_if<smb2::SessionSetupRequest>(&message.body)) {
    auto name = NameOf(*setup);
    if (!name) return;
    if (names_.size() >= kMaxPendingSignIns) names_.clear();
    names_[{connection, session_id}] = std::move(*name);
  } else if (const auto* response = std::get_if<smb2::SessionSetupResponse>(&message.body)) {
    const auto name = PendingName(connection, session_id);
    const std::uint32_t status = message.header.Status;
    if (status == smb2::kStatusSuccess) {
      notes_.NoteWireSession(session_id, tov::AddressText(message.meta.client_ip),
                             AnsweredName(name == names_.end() ? tov::SignInName() : name->second, *response), t);
    }
    // A failed sign-in's name is no one's.
    if (name != names_.end() && status != smb2::kStatusMoreProcessingRequired) names_.erase(name);
  } else if (std::holds_alternative<smb2::LogoffRequest>(message.body)) {
    notes_.NoteWireLogoff(session_id, tov::AddressText(message.meta.client_ip), t);
  }
}

}  // namespace tov
