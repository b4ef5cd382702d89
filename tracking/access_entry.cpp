/*
 * Ties a captured SMB2 frame to the run's tables for the command handlers. MatchedSession
 * bounds-checks the frame's session index against the session rows, and EntryKeysOf turns the
 * frame's header and endpoints into the keys SearchAccessTable compares. ClaimEntry takes the
 * lowest free access entry or, when none is left, the one idle longest, and hands it back all
 * zero. FillEntry then copies the frame's keys and the session's attributes into it, and
 * TraceEntryFields writes its fields to the trace log.
 */
#include "tracking/access_entry.h"

#include <cinttypes>

#include "logs/logs.h"

namespace tov {

SessionRow* MatchedSession(const PacketInfo& pkt, RunState& run) {
  // A missing table, a negative index or one at or past SessionSetupCnt gives nullptr instead of a
  // row.
  if (!run.SessionRows || pkt.SessionIndex < 0 || pkt.SessionIndex >= run.SessionSetupCnt) {
    return nullptr;
  }
  return &run.SessionRows[pkt.SessionIndex];
}

tov::EntryKeys EntryKeysOf(const PacketInfo& pkt) {
  const bool tree_connect = pkt.Header.Command == tov::kSmb2TreeConnect;
  // Only a TREE_CONNECT carries a MessageId key, so its answer finds the waiting entry of exactly
  // that request; any other command matches any waiting entry of the session.
  return {.client_ip = pkt.ClientIp.view(),
          .client_port = pkt.ClientPort.view(),
          .session_id = pkt.Header.SessionId,
          .tree_id = pkt.Header.TreeId,
          .message_id = tree_connect ? std::optional(pkt.Header.MessageId) : std::nullopt};
}

std::int32_t FindEntry(RunState& run, const PacketInfo& pkt, std::int32_t flg) {
  return SearchAccessTable(EntryKeysOf(pkt), run.AccessEntries, flg);
}

void FillEntry(AccessEntry& entry, AccessState state, const PacketInfo& pkt,
               const SessionRow& session, const tov::WText<128>& client_name) {
  // State, SessionId, TreeId, MessageId, the client endpoints and LastSeenUs are keys of the
  // table's indexes, so the indexes stay in step only when this runs on the entry inside
  // AccessTable::Update.
  entry.State = state;
  entry.ProcessId = pkt.Header.ProcessId;
  entry.SessionId = pkt.Header.SessionId;
  entry.TreeId = pkt.Header.TreeId;
  entry.MessageId = pkt.Header.MessageId;
  entry.ServerIp = pkt.ServerIp;
  entry.ClientIp = pkt.ClientIp;
  entry.ServerPort = pkt.ServerPort;
  entry.ClientPort = pkt.ClientPort;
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
void SayTakeOver(const AccessEntry& given_up, const PacketInfo& pkt, MinuteNotice& take_overs) {
  if (!take_overs.Count(pkt.PacketTime)) return;
  // The idle seconds are the microseconds between this frame and the given-up entry's last
  // message, divided down: 90,000,000 µs gives 90 s.
  TOV_ERR_LOG(Warn, "TOV_AccessInfoTakeOver",
              "TOV_AccessInfo_ST full: the entry of client %s port %s (share %s, idle %lld s) is taken over for "
              "client %s port %s; entries taken over since the last such line %llu\n",
              tov::U8(given_up.ClientIp).c_str(), tov::U8(given_up.ClientPort).c_str(), tov::U8(given_up.SharePath).c_str(),
              static_cast<long long>((CaptureMicros(pkt) - given_up.LastSeenUs) / 1000000), tov::U8(pkt.ClientIp).c_str(),
              tov::U8(pkt.ClientPort).c_str(), static_cast<unsigned long long>(take_overs.unsaid));
  take_overs.Said(pkt.PacketTime);
}

}  // namespace

std::int32_t ClaimEntry(const PacketInfo& pkt, RunState& run) {
  // Flag 0 ignores the keys and returns the lowest free entry.
  std::int32_t index = FindEntry(run, pkt, 0);
  if (index < 0) {
    index = run.AccessEntries.Idlest();
    if (index < 0) return -1;
    // The trace and the notice read the given-up entry's addresses and share, so they must come
    // before Zero wipes them.
    TOV_TRACE(2, "<< Access information taken over: TOV_AccessInfo[%d] of %s.%s\n", index,
              tov::U8(run.AccessEntries[index].ClientIp).c_str(), tov::U8(run.AccessEntries[index].ClientPort).c_str());
    SayTakeOver(run.AccessEntries[index], pkt, run.TakeOvers);
  }
  // A found free entry is zeroed too, so the entry handed back is all zero whether it was free or
  // taken over.
  run.AccessEntries.Zero(index);
  return index;
}

void TraceEntryFields(int level, std::int32_t index, const AccessEntry& e) {
  // One check skips all eleven UTF-8 conversions when the level is off.
  if (!logs::TraceOn(level)) return;
  TOV_TRACE(level, "TOV_AccessInfo[%d].ProcessId=%u\n", index, e.ProcessId);
  TOV_TRACE(level, "TOV_AccessInfo[%d].SessionId=%" PRIu64 "\n", index, e.SessionId);
  TOV_TRACE(level, "TOV_AccessInfo[%d].TreeId=%u\n", index, e.TreeId);
  TOV_TRACE(level, "TOV_AccessInfo[%d].SV_IP=%s\n", index, tov::U8(e.ServerIp).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].CL_IP=%s\n", index, tov::U8(e.ClientIp).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].SV_Port=%s\n", index, tov::U8(e.ServerPort).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].CL_Port=%s\n", index, tov::U8(e.ClientPort).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].ClientComputerName=%s\n", index, tov::U8(e.ClientComputerName).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].ClientUserName=%s\n", index, tov::U8(e.ClientUserName).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].ClusterNodeName=%s\n", index, tov::U8(e.ClusterNodeName).c_str());
  TOV_TRACE(level, "TOV_AccessInfo[%d].SharePath=%s\n", index, tov::U8(e.SharePath).c_str());
}

}  // namespace tov
