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
FrameOutcome TOV_HandleMessage(const tov::smb2::Message& message, TOV_RunState& run,
                               const tov::smb2::Answer* answer = nullptr);

// A connection the capture no longer follows (closed, reset, idle or
// evicted): nothing more will come of it.
void TOV_ConnectionClosed(const tov::ConnectionEnd& end, TOV_RunState& run);

// A session the server no longer lists: its entries and pipe trees go, as
// at its LOGOFF. `client` is its client's address.
void TOV_SessionEnded(std::uint64_t session_id, std::u16string_view client, TOV_RunState& run);

// A request that names a share or a file: its decision needs the session.
bool NeedsSession(const tov::smb2::Message& message);

// Decodes every message the capture finds and hands it to TOV_HandleMessage
// at once, on the capture's thread (benchmarks, fuzzing, tests).
class TOV_DispatchSink final : public tov::MessageSink {
 public:
  explicit TOV_DispatchSink(TOV_RunState& run) : run_(run) {}
  void OnMessage(const tov::FramedMessage& message) override { TOV_HandleMessage(tov::smb2::Decode(message), run_); }
  void OnConnectionEnd(const tov::ConnectionEnd& end) override { TOV_ConnectionClosed(end, run_); }

 private:
  TOV_RunState& run_;
};

// TREE_CONNECT request (client to server); nullptr when its path was not
// all captured.
void TOV_TreeConnectRequest(const TOV_PacketInfo_ST& pkt, const tov::smb2::TreeConnectRequest* request,
                            TOV_RunState& run);
// TREE_CONNECT response (server to client).
void TOV_TreeConnectResponse(const TOV_PacketInfo_ST& pkt, const tov::smb2::TreeConnectResponse& response,
                             TOV_RunState& run);
// CREATE or SET_INFO request, as decoded: a CreateRequest, a RenameRequest,
// another SET_INFO, or Malformed when the part read was not all captured.
void TOV_CreateSetInfoRequest(const TOV_PacketInfo_ST& pkt, const tov::smb2::Body& request, TOV_RunState& run);
// TREE_DISCONNECT and LOGOFF requests free the entries of their tree or session.
void TOV_TreeDisconnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
void TOV_LogoffRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
