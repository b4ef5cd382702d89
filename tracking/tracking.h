// The command handlers of access tracking, entered by the capture loop for
// SMB2 frames whose client has a session (SessionIndex names its row).
#pragma once

#include "capture/packet_info.h"
#include "tracking/run_state.h"

// TREE_CONNECT request (client to server) and response (server to client).
void TOV_TreeConnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
void TOV_TreeConnectResponse(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
// CREATE or SET_INFO request.
void TOV_CreateSetInfoRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
// TREE_DISCONNECT and LOGOFF requests free the entries of their tree or session.
void TOV_TreeDisconnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
void TOV_LogoffRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run);
