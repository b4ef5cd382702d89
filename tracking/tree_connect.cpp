// TREE_CONNECT requests claim an entry for the share a client asks for; the
// server's response completes it with the tree id it assigned. Each side
// writes its data-log line. TREE_DISCONNECT and LOGOFF free the entries.
#include "logs/data_records.h"
#include "logs/logs.h"
#include "server/session.h"
#include "tracking/access_entry.h"
#include "tracking/tracking.h"

namespace {

// [MS-SMB2] 2.2.9 TREE_CONNECT Request: PathLength at offset 6; the path is
// read from offset 8, directly behind the fixed part, whatever PathOffset
// says. Only the captured part of the path is taken, and at most 382
// characters, so that the backslash SharePath appends always fits.
constexpr std::size_t kTreePathLengthOffset = 6;
constexpr std::size_t kTreePathOffset = 8;
constexpr std::size_t kTreePathMaxUnits = 382;

tov::WText<384> TreeConnectPath(const TOV_PacketInfo_ST& pkt) {
  const tov::ByteReader body = pkt.Body();
  const std::size_t length = body.le16(kTreePathLengthOffset).value_or(0);
  tov::WText<384> path;
  path.assign_utf16le(body.tail(kTreePathOffset, length), kTreePathMaxUnits);
  return path;
}

void TraceEntryBlock(std::int32_t index, const TOV_AccessInfo_ST& entry) {
  TOV_TRACE(2, "----------------------------\n");
  TOV_TRACE(2, "TOV_AccessInfoIndex=%d\n", index);
  TraceEntryFields(2, index, entry);
  TOV_TRACE(2, "----------------------------\n");
}

// The entry a request fills: its own waiting entry, else its entry in use,
// else a free one (each zeroed); -1 when the table is full.
std::int32_t ClaimForRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  std::int32_t index = FindEntry(run, pkt, 1);
  if (index >= 0) {
    TOV_AccessInfoZero(run.TOV_AccessInfo[index]);
    TOV_TRACE(2, "<< Access information search (TOV_WAIT) Find / Clear\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_WAIT) Not Find\n");
  index = FindEntry(run, pkt, 2);
  if (index >= 0) {
    TOV_AccessInfoZero(run.TOV_AccessInfo[index]);
    TOV_TRACE(2, "<< Access information search (TOV_USE) Find / Clear\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_USE) Not Find\n");
  index = FindEntry(run, pkt, 0);
  if (index >= 0) {
    TOV_TRACE(2, "<< Access information search (TOV_CLR) Setup\n");
    TOV_AccessInfoZero(run.TOV_AccessInfo[index]);
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_CLR) Not Find\n");
  TOV_ERR_LOG(Warn, "TOV_TreeConnectRequest", "TOV_AccessInfo_ST Empty table Not Find\n");
  TOV_CONSOLE_TRACE(5, "ERROR : TOV_AccessInfo_ST Empty table Not Find\n");
  TOV_TRACE(2, "ERROR : TOV_AccessInfo_ST Empty table Not Find\n");
  return -1;
}

void ConnectShare(const TOV_PacketInfo_ST& pkt, TOV_RunState& run, const tov::WText<384>& path) {
  TOV_SmbSession_ST* session = MatchedSession(pkt, run);
  if (session == nullptr) return;
  const std::int32_t index = ClaimForRequest(pkt, run);
  if (index < 0) return;
  const tov::WText<128> client_name = TOV_ClientNameGet(run.Names, *session, TOV_Direction::ClientToServer);
  TOV_AccessInfo_ST& entry = run.TOV_AccessInfo[index];
  FillEntry(entry, TOV_WAIT, pkt, *session, client_name);
  entry.SharePath = path;
  entry.SharePath.append(u"\\");
  TraceEntryBlock(index, entry);
  TOV_ConnectRecordWrite(entry, RecordTime(pkt));
}

// The entry a response completes: the client's waiting entry as it is, else
// its entry in use of the same tree, zeroed; -1 when there is neither.
std::int32_t FindForResponse(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  std::int32_t index = FindEntry(run, pkt, 1);
  if (index >= 0) return index;
  TOV_TRACE(2, ">> Access information search (TOV_WAIT) Not Find\n");
  index = FindEntry(run, pkt, 2);
  if (index >= 0) {
    TOV_AccessInfoZero(run.TOV_AccessInfo[index]);
    TOV_TRACE(2, ">> Access information search (TOV_USE) Find / Clear\n");
    return index;
  }
  TOV_TRACE(2, ">> Access information search (TOV_USE) Not Find\n");
  return -1;
}

void CompleteShare(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  TOV_SmbSession_ST* session = MatchedSession(pkt, run);
  if (session == nullptr) return;
  const std::int32_t index = FindForResponse(pkt, run);
  if (index < 0) return;
  const tov::WText<128> client_name = TOV_ClientNameGet(run.Names, *session, TOV_Direction::ServerToClient);
  TOV_AccessInfo_ST& entry = run.TOV_AccessInfo[index];
  FillEntry(entry, TOV_USE, pkt, *session, client_name);
  TraceEntryBlock(index, entry);
  TOV_ShareAccessRecordWrite(entry, RecordTime(pkt));
}

}  // namespace

void TOV_TreeConnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  if (pkt.RemainLen < 8) return;
  TOV_TRACE(2, "<< SMB2_TREE_COMMECT_REQUEST ---START ---\n");
  const tov::WText<384> path = TreeConnectPath(pkt);
  if (path.contains(u"IPC")) {
    TOV_TRACE(3, "<< IPC:%s\n", tov::U8(path).c_str());
  } else {
    ConnectShare(pkt, run, path);
  }
  TOV_TRACE(2, "<< SMB2_TREE_COMMECT_REQUEST ---END ---\n");
}

void TOV_TreeConnectResponse(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  if (pkt.RemainLen < 12) return;
  TOV_TRACE(2, ">> SMB2_TREE_COMMECT_RESPONSE  --- START ---\n");
  CompleteShare(pkt, run);
  TOV_TRACE(2, ">> SMB2_TREE_COMMECT_RESPONSE --- END ---\n");
}

// A tree or session the client has given up takes its entries with it, so
// the table holds only live connections and never fills for good.
void TOV_TreeDisconnectRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  TOV_AccessInfoFreeTree(pkt.Header.TreeId, pkt.Header.SessionId, pkt.CL_IP.view(), run.TOV_AccessInfo.get(),
                         run.AccessDataCnt);
}

void TOV_LogoffRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  TOV_AccessInfoFreeSession(pkt.Header.SessionId, pkt.CL_IP.view(), run.TOV_AccessInfo.get(), run.AccessDataCnt);
}
