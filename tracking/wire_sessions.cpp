#include "tracking/wire_sessions.h"

#include <variant>

#include "common/address_text.h"
#include "smb2/ntlmssp.h"
#include "smb2/status.h"

namespace {

namespace smb2 = tov::smb2;

// Sign-ins never answered (a forger's, or lost frames) must not grow the
// pending users without end.
constexpr std::size_t kMaxPendingSignIns = 65536;

}  // namespace

void TOV_WireSessions::See(const smb2::Message& message) {
  const std::uint64_t session_id = message.header.SessionId;
  const tov::CaptureTime t = message.meta.time;
  if (const auto* setup = std::get_if<smb2::SessionSetupRequest>(&message.body)) {
    if (!setup->user) return;
    if (users_.size() >= kMaxPendingSignIns) users_.clear();
    users_[session_id] = smb2::NtlmUserName(*setup->user);
  } else if (std::holds_alternative<smb2::SessionSetupResponse>(message.body)) {
    const auto user = users_.find(session_id);
    const std::uint32_t status = message.header.Status;
    if (status == smb2::STATUS_SUCCESS) {
      view_.NoteWireSession(session_id, tov::AddressText(message.meta.client_ip), user == users_.end() ? "" : user->second, t);
    }
    // A failed sign-in's user is no one's.
    if (user != users_.end() && status != smb2::STATUS_MORE_PROCESSING_REQUIRED) users_.erase(user);
  } else if (std::holds_alternative<smb2::LogoffRequest>(message.body)) {
    view_.NoteWireLogoff(session_id, tov::AddressText(message.meta.client_ip), t);
  }
}
