// Which sessions count on which connection, as the wire shows it. A session
// id is the client's to use only where the server accepted it: the
// connection its sign-in succeeded on, a connection a binding sign-in
// joined it to (multichannel), or, for a connection older than the capture,
// one whose requests of that session the server answered. A request of a
// session on any other connection is no access of that session's user.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "capture/message.h"
#include "smb2/answer.h"
#include "smb2/message.h"

namespace tov {

class ConnectionSessions {
 public:
  enum class Verdict : std::uint8_t {
    Valid,    // the wire showed the session accepted on the connection
    Invalid,  // the server answered the request: no such session here
    Unknown,  // the wire has not shown either
  };

  // Responses teach where a session counts; a LOGOFF ends it everywhere.
  void See(const tov::smb2::Message& message);
  // A request of `session` on `connection`, with the server's answer to it
  // when that was seen. A request the server accepted makes the session
  // count on its connection from then on.
  Verdict Check(const tov::Connection& connection, std::uint64_t session,
                const std::optional<tov::smb2::Answer>& answer);
  // The connection is gone, and with it what counted on it.
  void Forget(const tov::Connection& connection);
  void Clear() { sessions_.clear(); }

 private:
  void Accept(const tov::Connection& connection, std::uint64_t session);
  bool Counts(const tov::Connection& connection, std::uint64_t session) const;

  // Connections that are never seen to end (lost frames, a forger's) must
  // not grow this without end.
  static constexpr std::size_t kMaxConnections = 65536;
  std::unordered_map<tov::Connection, std::vector<std::uint64_t>, tov::ConnectionHash> sessions_;
};

}  // namespace tov
