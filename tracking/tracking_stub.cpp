// Placeholder until access tracking lands: frames reach no handler.
#include "tracking/tracking.h"

void TOV_TreeConnectRequest(const TOV_PacketInfo_ST&, TOV_RunState&) {}
void TOV_TreeConnectResponse(const TOV_PacketInfo_ST&, TOV_RunState&) {}
void TOV_CreateSetInfoRequest(const TOV_PacketInfo_ST&, TOV_RunState&) {}
void TOV_TreeDisconnectRequest(const TOV_PacketInfo_ST&, TOV_RunState&) {}
void TOV_LogoffRequest(const TOV_PacketInfo_ST&, TOV_RunState&) {}
