// Access tracking: the dispatcher that takes each decoded message, and the
// command handlers it enters for SMB2 messages whose client has a session
// (SessionIndex names its row).
#pragma once

#include <cstdint>

#include "capture/message.h"
#include "smb2/answer.h"
#include "smb2/message.h"
#include "tracking/packet_info.h"
#include "tracking/run_state.h"

namespace tov {

// What became of one message: the reason it was dropped, or where it went.
enum class FrameOutcome : std::uint8_t {
  TooShort,             // an SMB2 message without its whole header
  Smb1,                 // an SMB1 message: nothing of it is tracked
  Transform,            // an encrypted SMB3 message: unreadable here
  NoSession,            // SMB2, but the client has no session in the snapshot
  SessionNotOnConnection,  // a request of a session the server refused on its connection
  NoHandler,            // SMB2 with a session; nothing acts on this message
  SessionSetupTrace,    // SESSION_SETUP, traced only
  CreateResponseTrace,  // CREATE response, traced only
  TreeConnectRequest,   // handed to the handler of that name
  TreeConnectResponse,
  CreateSetInfoRequest,
  TreeDisconnectRequest,
  LogoffRequest,
};

// Everything done for one message: its trace lines, the session lookup and
// the hand-over to the handler of its direction and command. `answer`: the
// server's answer to a CREATE or SET_INFO request, when it was seen.
FrameOutcome DispatchMessage(const tov::smb2::Message& message, RunState& run,
                               const tov::smb2::Answer* answer = nullptr);

// A connection the capture no longer follows (closed, reset, idle or
// evicted): nothing more will come of it.
void ConnectionClosed(const tov::ConnectionEnd& end, RunState& run);

// A session the server no longer lists: its entries and pipe trees go, as
// at its LOGOFF. `client` is its client's address.
void SessionEnded(std::uint64_t session_id, std::u16string_view client, RunState& run);

// A request that names a share or a file: its decision needs the session.
bool NeedsSession(const tov::smb2::Message& message);

// Decodes every message the capture finds and hands it to DispatchMessage
// at once, on the capture's thread (benchmarks, fuzzing, tests).
class DispatchSink final : public tov::MessageSink {
 public:
  explicit DispatchSink(RunState& run) : run_(run) {}
  void OnMessage(const tov::FramedMessage& message) override { DispatchMessage(tov::smb2::Decode(message), run_); }
  void OnConnectionEnd(const tov::ConnectionEnd& end) override { ConnectionClosed(end, run_); }

 private:
  RunState& run_;
};

// TREE_CONNECT request (client to server); nullptr when its path was not
// all captured.
void HandleTreeConnectRequest(const PacketInfo& pkt, const tov::smb2::TreeConnectRequest* request,
                            RunState& run);
// TREE_CONNECT response (server to client).
void HandleTreeConnectResponse(const PacketInfo& pkt, const tov::smb2::TreeConnectResponse& response,
                             RunState& run);
// CREATE or SET_INFO request, as decoded: a CreateRequest, a RenameRequest,
// another SET_INFO, or Malformed when the part read was not all captured.
void HandleCreateSetInfoRequest(const PacketInfo& pkt, const tov::smb2::Body& request, RunState& run);
// TREE_DISCONNECT and LOGOFF requests free the entries of their tree or session.
void HandleTreeDisconnectRequest(const PacketInfo& pkt, RunState& run);
void HandleLogoffRequest(const PacketInfo& pkt, RunState& run);

}  // namespace tov
