#include "tracking/access_entry.h"

#include <cinttypes>

#include "logs/logs.h"

TOV_SmbSession_ST* MatchedSession(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  if (!run.TOV_SmbSession || pkt.SessionIndex < 0 || pkt.SessionIndex >= run.SessionSetupCnt) {
    return nullptr;
  }
  return &run.TOV_SmbSession[pkt.SessionIndex];
}

tov::EntryKeys EntryKeysOf(const TOV_PacketInfo_ST& pkt) {
  const bool tree_connect = pkt.Header.Command == tov::SMB2_TREE_CONNECT;
  return {.client_ip = pkt.CL_IP.view(),
          .client_port = pkt.CL_Port.view(),
          .session_id = pkt.Header.SessionId,
          .tree_id = pkt.Header.TreeId,
          .message_id = tree_connect ? std::optional(pkt.Header.MessageId) : std::nullopt};
}

std::int32_t FindEntry(TOV_RunState& run, const TOV_PacketInfo_ST& pkt, std::int32_t flg) {
  return TOV_AccessInfoGet(EntryKeysOf(pkt), run.TOV_AccessInfo, flg);
}

void FillEntry(TOV_AccessInfo_ST& entry, TOV_AccessState state, const TOV_PacketInfo_ST& pkt,
               const TOV_SmbSession_ST& session, const tov::WText<128>& client_name) {
  entry.State = state;
  entry.ProcessId = pkt.Header.ProcessId;
  entry.SessionId = pkt.Header.SessionId;
  entry.TreeId = pkt.Header.TreeId;
  entry.MessageId = pkt.Header.MessageId;
  entry.SV_IP = pkt.SV_IP;
  entry.CL_IP = pkt.CL_IP;
  entry.SV_Port = pkt.SV_Port;
  entry.CL_Port = pkt.CL_Port;
  entry.ClientComputerName = client_name;
  entry.ClientUserName = session.ClientUserName;
  entry.ClusterNodeName = session.ClusterNodeName;
  entry.Dialect = session.Dialect;
  entry.SecondsIdle = session.SecondsIdle;
  entry.SecondsExists = session.SecondsExists;
  entry.LastSeenUs = CaptureMicros(pkt);
}

namespace {

// One line a minute at most: the entry given up now, and how many were
// given up since the last line.
void SayTakeOver(const TOV_AccessInfo_ST& given_up, const TOV_PacketInfo_ST& pkt, TOV_MinuteNotice& take_overs) {
  if (!take_overs.Count(pkt.PacketTime)) return;
  TOV_ERR_LOG(Warn, "TOV_AccessInfoTakeOver",
              "TOV_AccessInfo_ST full: the entry of client %s port %s (share %s, idle %lld s) is taken over for "
              "client %s port %s; entries taken over since the last such line %llu\n",
              tov::U8(given_up.CL_IP).c_str(), tov::U8(given_up.CL_Port).c_str(), tov::U8(given_up.SharePath).c_str(),
              static_cast<long long>((CaptureMicros(pkt) - given_up.LastSeenUs) / 1000000), tov::U8(pkt.CL_IP).c_str(),
              tov::U8(pkt.CL_Port).c_str(), static_cast<unsigned long long>(take_overs.unsaid));
  take_overs.Said(pkt.PacketTime);
}

}  // namespace

std::int32_t ClaimEntry(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  std::int32_t index = FindEntry(run, pkt, 0);
  if (index < 0) {
    index = run.TOV_AccessInfo.Idlest();
    if (index < 0) return -1;
    TOV_TRACE(2, "<< Access information taken over: TOV_AccessInfo[%d] of %s.%s\n", index,
              tov::U8(run.TOV_AccessInfo[index].CL_IP).c_str(), tov::U8(run.TOV_AccessInfo[index].CL_Port).c_str());
    SayTakeOver(run.TOV_AccessInfo[index], pkt, run.TakeOvers);
  }
  run.TOV_AccessInfo.Zero(index);
  return index;
}

void TraceEntryFields(int level, std::int32_t index, const TOV_AccessInfo_ST& e) {
  if (!TraceOn(level)) return;
  TOV_TRACE(level, "TOV_AccessInfo[%d].ProcessId=%u\n", index, e.ProcessId);
  TOV_TRACE(level, "TOV_AccessInfo[%d].SessionId=%" PRIu64 "\n", index, e.SessionId);
  TOV_TRACE(level, "TOV_AccessInfo[%d].TreeId=%u\n", index, e.TreeId);
  TOV_TRACE(level, "TOV_AccessInfo[%d].SV_IP=%s\n", index, tov::U8(e.SV_IP).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].CL_IP=%s\n", index, tov::U8(e.CL_IP).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].SV_Port=%s\n", index, tov::U8(e.SV_Port).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].CL_Port=%s\n", index, tov::U8(e.CL_Port).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].ClientComputerName=%s\n", index, tov::U8(e.ClientComputerName).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].ClientUserName=%s\n", index, tov::U8(e.ClientUserName).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].ClusterNodeName=%s\n", index, tov::U8(e.ClusterNodeName).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].SharePath=%s\n", index, tov::U8(e.SharePath).c_str());
}
