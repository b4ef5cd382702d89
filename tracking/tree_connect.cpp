// TREE_CONNECT requests claim an entry for the share a client asks for; the
// server's response completes it with the tree id it assigned. Each side
// writes its data-log line. A tree connected before the capture gets its
// entry from the server's list instead, without a line. TREE_DISCONNECT and
// LOGOFF free the entries.
#include "common/ascii_case.h"
#include "logs/logs.h"
#include "server/session.h"
#include "server/tree_connect.h"
#include "tracking/access_entry.h"
#include "tracking/names.h"
#include "tracking/records.h"
#include "tracking/tracking.h"

namespace tov {

namespace {

// SharePath holds at most 382 characters of the path with the backslash it
// appends.
constexpr std::size_t kTreePathMaxUnits = 382;

void TraceEntryBlock(std::int32_t index, const AccessEntry& entry) {
  TOV_TRACE(2, "----------------------------\n");
  TOV_TRACE(2, "TOV_AccessInfoIndex=%d\n", index);
  TraceEntryFields(2, index, entry);
  TOV_TRACE(2, "----------------------------\n");
}

// The entry a request fills: its own waiting entry, else its entry in use,
// else a claimed one (each zeroed); -1 when the table has no entries.
std::int32_t ClaimForRequest(const PacketInfo& pkt, RunState& run) {
  std::int32_t index = FindEntry(run, pkt, 1);
  if (index >= 0) {
    run.AccessEntries.Zero(index);
    TOV_TRACE(2, "<< Access information search (TOV_WAIT) Find / Clear\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_WAIT) Not Find\n");
  index = FindEntry(run, pkt, 2);
  if (index >= 0) {
    run.AccessEntries.Zero(index);
    TOV_TRACE(2, "<< Access information search (TOV_USE) Find / Clear\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_USE) Not Find\n");
  index = ClaimEntry(pkt, run);
  if (index >= 0) {
    TOV_TRACE(2, "<< Access information search (TOV_CLR) Setup\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_CLR) Not Find\n");
  run.NotActedOn.Count(tov::Reason::FullTable);
  TOV_ERR_LOG(Warn, "TOV_TreeConnectRequest", "TOV_AccessInfo_ST Empty table Not Find\n");
  TOV_CONSOLE_TRACE(5, "ERROR : TOV_AccessInfo_ST Empty table Not Find\n");
  TOV_TRACE(2, "ERROR : TOV_AccessInfo_ST Empty table Not Find\n");
  return -1;
}

void ConnectShare(const PacketInfo& pkt, RunState& run, std::u16string_view path) {
  SessionRow* session = MatchedSession(pkt, run);
  if (session == nullptr) return;
  const std::int32_t index = ClaimForRequest(pkt, run);
  if (index < 0) return;
  const tov::WText<128> client_name = ClientNameOf(run.Names, *session, Direction::ClientToServer);
  run.AccessEntries.Update(index, [&](AccessEntry& e) {
    FillEntry(e, kEntryWaiting, pkt, *session, client_name);
    e.SharePath.assign(path);
    e.SharePath.append(u"\\");
  });
  const AccessEntry& entry = run.AccessEntries[index];
  TraceEntryBlock(index, entry);
  WriteConnectRecord(entry, RecordTimeOf(pkt));
}

// The entry a response completes: the client's waiting entry as it is, else
// its entry in use of the same tree, zeroed; -1 when there is neither.
std::int32_t FindForResponse(const PacketInfo& pkt, RunState& run) {
  std::int32_t index = FindEntry(run, pkt, 1);
  if (index >= 0) return index;
  TOV_TRACE(2, ">> Access information search (TOV_WAIT) Not Find\n");
  index = FindEntry(run, pkt, 2);
  if (index >= 0) {
    run.AccessEntries.Zero(index);
    TOV_TRACE(2, ">> Access information search (TOV_USE) Find / Clear\n");
    return index;
  }
  TOV_TRACE(2, ">> Access information search (TOV_USE) Not Find\n");
  return -1;
}

void CompleteShare(const PacketInfo& pkt, RunState& run) {
  SessionRow* session = MatchedSession(pkt, run);
  if (session == nullptr) return;
  const std::int32_t index = FindForResponse(pkt, run);
  if (index < 0) return;
  const tov::WText<128> client_name = ClientNameOf(run.Names, *session, Direction::ServerToClient);
  run.AccessEntries.Update(index, [&](AccessEntry& e) { FillEntry(e, kEntryInUse, pkt, *session, client_name); });
  const AccessEntry& entry = run.AccessEntries[index];
  TraceEntryBlock(index, entry);
  WriteShareAccessRecord(entry, RecordTimeOf(pkt));
}

// A path that does not fit SharePath is refused, never cut: a cut path
// would name another share in the records.
bool FitsSharePath(std::u16string_view path) {
  if (path.size() <= kTreePathMaxUnits) return true;
  TOV_TRACE(2, "<< Share path of %zu characters does not fit SharePath\n", path.size());
  TOV_ERR_LOG(Warn, "TOV_TreeConnectRequest", "Share path of %zu characters does not fit SharePath: no record\n",
              path.size());
  return false;
}

// The path a TREE_CONNECT of the share names: the client asked the server
// by its address on this connection, as far as the capture can tell.
std::u16string ListedTreePath(const PacketInfo& pkt, const TreeConnectRow& tree) {
  std::u16string path(u"\\\\");
  path.append(pkt.ServerIp.view()).append(u"\\").append(tree.ShareName.view());
  return path;
}

}  // namespace

ListedTree TreeListedByServer(const PacketInfo& pkt, RunState& run, std::int32_t& index) {
  TreeConnectRow tree;
  if (run.Source == nullptr ||
      !FindTreeConnect(*run.Source, {pkt.PacketTime, pkt.PacketUsec}, pkt.Header.SessionId,
                               pkt.Header.TreeId, tree)) {
    return ListedTree::None;
  }
  if (tov::EqualIgnoringAsciiCase(tree.ShareName.view(), u"IPC$")) {
    TOV_TRACE(3, "<< IPC: TreeId=%u listed by the server\n", pkt.Header.TreeId);
    run.PipeTrees.Add(pkt.Header.TreeId, pkt.Header.SessionId, pkt.ClientIp.view(), pkt.ClientPort.view());
    return ListedTree::Pipe;
  }
  const std::u16string path = ListedTreePath(pkt, tree);
  SessionRow* session = MatchedSession(pkt, run);
  if (session == nullptr || !FitsSharePath(path)) return ListedTree::None;
  index = ClaimEntry(pkt, run);
  if (index < 0) return ListedTree::None;
  const tov::WText<128> client_name = ClientNameOf(run.Names, *session, Direction::ClientToServer);
  run.AccessEntries.Update(index, [&](AccessEntry& e) {
    FillEntry(e, kEntryInUse, pkt, *session, client_name);
    e.SharePath.assign(path);
    e.SharePath.append(u"\\");
  });
  TOV_TRACE(2, "<< Tree %u connected before the capture: %s\n", pkt.Header.TreeId,
            tov::U8(run.AccessEntries[index].SharePath).c_str());
  TraceEntryBlock(index, run.AccessEntries[index]);
  return ListedTree::Share;
}

void HandleTreeConnectRequest(const PacketInfo& pkt, const tov::smb2::TreeConnectRequest* request,
                            RunState& run) {
  TOV_TRACE(2, "<< SMB2_TREE_COMMECT_REQUEST ---START ---\n");
  if (request == nullptr) {
    TOV_TRACE(2, "<< Recv Size Short\n");
  } else {
    std::u16string path;
    tov::AssignUtf16le(path, request->path);
    if (std::u16string_view(path).find(u"IPC") != std::u16string_view::npos) {
      TOV_TRACE(3, "<< IPC:%s\n", tov::ToUtf8(path).c_str());
    } else if (FitsSharePath(path)) {
      ConnectShare(pkt, run, path);
    }
  }
  TOV_TRACE(2, "<< SMB2_TREE_COMMECT_REQUEST ---END ---\n");
}

// A named-pipe tree claims no entry and completes none: only its id is
// kept, so that CREATEs on it are known for pipe opens.
void HandleTreeConnectResponse(const PacketInfo& pkt, const tov::smb2::TreeConnectResponse& response,
                             RunState& run) {
  TOV_TRACE(2, ">> SMB2_TREE_COMMECT_RESPONSE  --- START ---\n");
  if (response.share_type == tov::smb2::kSmb2ShareTypePipe) {
    run.PipeTrees.Add(pkt.Header.TreeId, pkt.Header.SessionId, pkt.ClientIp.view(), pkt.ClientPort.view());
    TOV_TRACE(3, ">> IPC: TreeId=%u\n", pkt.Header.TreeId);
  } else {
    CompleteShare(pkt, run);
  }
  TOV_TRACE(2, ">> SMB2_TREE_COMMECT_RESPONSE --- END ---\n");
}

// A tree or session the client has given up takes its entries with it, so
// the table holds only live connections and never fills for good.
void HandleTreeDisconnectRequest(const PacketInfo& pkt, RunState& run) {
  FreeTreeEntries(pkt.Header.TreeId, pkt.Header.SessionId, pkt.ClientIp.view(), run.AccessEntries);
  run.PipeTrees.ForgetTree(pkt.Header.TreeId, pkt.Header.SessionId, pkt.ClientIp.view());
}

void HandleLogoffRequest(const PacketInfo& pkt, RunState& run) {
  SessionEnded(pkt.Header.SessionId, pkt.ClientIp.view(), run);
}

void SessionEnded(std::uint64_t session_id, std::u16string_view client, RunState& run) {
  FreeSessionEntries(session_id, client, run.AccessEntries);
  run.PipeTrees.ForgetSession(session_id, client);
  run.MassChanges.Forget(session_id);
}

}  // namespace tov
