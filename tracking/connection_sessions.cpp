#include "tracking/connection_sessions.h"

#include <algorithm>

#include "smb2/status.h"

namespace tov {

namespace {

// The server's word that the session is not one of this connection.
bool SessionRefused(std::uint32_t status) {
  return status == smb2::kStatusUserSessionDeleted || status == smb2::kStatusNetworkSessionExpired;
}

}  // namespace

void ConnectionSessions::See(const smb2::Message& message) {
  if (!message.HeaderRead()) return;
  const std::uint64_t session = message.header.SessionId;
  if (session == 0) return;
  if (std::holds_alternative<smb2::LogoffRequest>(message.body)) {
    for (auto& [connection, ids] : sessions_) std::erase(ids, session);
    return;
  }
  // Any command the server carried out in the session: a sign-in (or a
  // binding one) that succeeded, or any later request.
  if (message.FromServer() && message.header.Status == smb2::kStatusSuccess) {
    Accept(tov::ConnectionOf(message.meta), session);
  }
}

ConnectionSessions::Verdict ConnectionSessions::Check(const tov::Connection& connection,
                                                              std::uint64_t session,
                                                              const std::optional<smb2::Answer>& answer) {
  if (answer && SessionRefused(answer->status)) return Verdict::Invalid;
  if (Counts(connection, session)) return Verdict::Valid;
  if (!answer) return Verdict::Unknown;
  // Whatever else it answered (a name not found, access denied), the server
  // looked the session up on this connection first and found it.
  Accept(connection, session);
  return Verdict::Valid;
}

void ConnectionSessions::Forget(const tov::Connection& connection) { sessions_.erase(connection); }

void ConnectionSessions::Accept(const tov::Connection& connection, std::uint64_t session) {
  if (Counts(connection, session)) return;
  if (sessions_.size() >= kMaxConnections && !sessions_.contains(connection)) sessions_.clear();
  sessions_[connection].push_back(session);
}

bool ConnectionSessions::Counts(const tov::Connection& connection, std::uint64_t session) const {
  const auto it = sessions_.find(connection);
  return it != sessions_.end() && std::ranges::find(it->second, session) != it->second.end();
}

}  // namespace tov
