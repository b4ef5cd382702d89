// Access tracking: the dispatcher that takes each message the capture
// found, and the command handlers it enters for SMB2 messages whose client
// has a session (SessionIndex names its row).
#pragma once

#include <cstdint>

#include "capture/packet_info.h"
#include "capture/smb2_message.h"
#include "tracking/run_state.h"

// What became of one message: the reason it was dropped, or where it went.
enum class FrameOutcome : std::uint8_t {
  TooShort,             // an SMB2 message without its whole header
  Smb1,                 // an SMB1 message: nothing of it is tracked
  Transform,            // an encrypted SMB3 message: unreadable here
  NoSession,            // SMB2, but the client has no session in the snapshot
  NoHandler,            // SMB2 with a session; nothing acts on this command
  SessionSetupTrace,    // SESSION_SETUP, traced only
  CreateResponseTrace,  // CREATE response, traced only
  TreeConnectRequest,   // handed to the handler of that name
  TreeConnectResponse,
  CreateSetInfoRequest,
  TreeDisconnectRequest,
  LogoffRequest,
};

// Everything done for one message: its trace lines, the session lookup and
// the hand-over to the handler of its direction and command.
FrameOutcome TOV_HandleMessage(const tov::Smb2Message& message, TOV_RunState& run);

// Hands every message the capture finds to TOV_HandleMessage.
class TOV_DispatchSink final : public tov::MessageSink {
 public:
  explicit TOV_DispatchSink(TOV_RunState& run) : run_(run) {}
  void OnMessage(const tov::Smb2Message& message) override { TOV_HandleMessage(message, run_); }

 private:
  TOV_RunState& run_;
};

// TREE_CONNECT request (client to server) and response (server to client).
void TOV_TreeConnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
void TOV_TreeConnectResponse(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
// CREATE or SET_INFO request.
void TOV_CreateSetInfoRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
// TREE_DISCONNECT and LOGOFF requests free the entries of their tree or session.
void TOV_TreeDisconnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
void TOV_LogoffRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
