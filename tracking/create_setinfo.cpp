// CREATE and SET_INFO (rename) requests: the file name, the entry of the
// tree the request belongs to, and the share's local folder, found through
// the open files of the same client. The classification writes the record.
#include <algorithm>

#include "common/ascii_case.h"
#include "common/utf.h"
#include "logs/logs.h"
#include "platform/file_stat.h"
#include "server/file_probe.h"
#include "server/open_file.h"
#include "server/session.h"
#include "tracking/access_entry.h"
#include "tracking/classify.h"
#include "tracking/names.h"
#include "tracking/tracking.h"

namespace tov {

namespace {

// A share folder's path as the configuration gives it: SharePath holds at
// most 384 units of it, each at most three bytes of UTF-8.
constexpr std::size_t kLocalFolderBytes = 3 * 384 + 1;

constexpr std::u16string_view kNamedPipes[] = {u"spoolss", u"winreg", u"samr",   u"srvsvc",
                                               u"netdfs",  u"lsarpc", u"wkssvc", u"MsFteWds"};

// Local folders here are "/"-separated while SMB2 names use backslashes, so
// SharePath followed by the name is a path that can be probed and opened.
void TakeName(std::u16string& sBuffer, std::span<const std::uint8_t> utf16le) {
  tov::AssignUtf16le(sBuffer, utf16le);
  std::replace(sBuffer.begin(), sBuffer.end(), u'\\', u'/');
}

// A pipe is opened by its own name ("srvsvc", "\srvsvc"); a file or folder
// whose name merely contains one is a file like any other.
bool IsNamedPipe(std::u16string_view sBuffer) {
  if (sBuffer.empty()) return true;
  if (sBuffer.starts_with(u'/')) sBuffer.remove_prefix(1);
  return std::ranges::any_of(kNamedPipes, [&](std::u16string_view pipe) { return tov::EqualIgnoringAsciiCase(sBuffer, pipe); });
}

void TraceShort() { TOV_TRACE(2, "<< Recv Size Short\n"); }

// False when the request ends here. The name is taken whole: a name whose
// bytes are not all in the message is a short body.
bool CreateName(const PacketInfo& pkt, const smb2::Body& request, const RunState& run,
                std::u16string& sBuffer) {
  TOV_TRACE(2, "<< SMB2_CTRATE_REQUEST ---START ---\n");
  const auto* create = std::get_if<smb2::CreateRequest>(&request);
  if (create == nullptr) {
    TraceShort();
    return false;
  }
  TOV_TRACE(3, "CTRATE_REQUEST->NameLength=%d\n", static_cast<int>(create->name.size()));
  TakeName(sBuffer, create->name);
  TOV_TRACE(3, "<< BF sBuffer = %s\n", tov::ToUtf8(sBuffer).c_str());
  sBuffer.resize(std::min(sBuffer.size(), sBuffer.find(u":Zone.Identifier")));
  TOV_TRACE(3, "<< AF sBuffer = %s\n", tov::ToUtf8(sBuffer).c_str());
  if (IsNamedPipe(sBuffer) || run.PipeTrees.Contains(pkt.Header.TreeId, pkt.Header.SessionId, pkt.ClientIp.view())) {
    TOV_TRACE(2, "<< Named Pipe. Skip because there is no file access information. [%s][%d]\n", tov::ToUtf8(sBuffer).c_str(),
              static_cast<int>(sBuffer.size()));
    return false;
  }
  return true;
}

// Only a rename names a file; other SET_INFO requests end here.
bool SetInfoName(const smb2::Body& request, std::u16string& sBuffer) {
  TOV_TRACE(2, "<< SET_INFO_REQUEST ---- START ----\n");
  if (std::holds_alternative<smb2::Malformed>(request)) {
    TraceShort();
    return false;
  }
  const auto* rename = std::get_if<smb2::RenameRequest>(&request);
  if (rename == nullptr) return false;
  const std::size_t length = rename->name.size();
  TOV_TRACE(3, "SetInfo_Length %x %x\n", static_cast<unsigned>(length & 0xFF), static_cast<unsigned>(length >> 8 & 0xFF));
  TOV_TRACE(3, "SetInfo_Length_int %d\n", static_cast<int>(length));
  TakeName(sBuffer, rename->name);
  TOV_TRACE(3, "Rename sBuffer %s\n", tov::ToUtf8(sBuffer).c_str());
  if (sBuffer.empty()) {
    TOV_TRACE(3, "<< File name Not Find\n");
    return false;
  }
  return true;
}

// The share's local root in an open file's Path: Path without its
// ShareRelativePath. The relative path is the tail of Path; cutting at its
// first occurrence instead would give a wrong root whenever the share's own
// folder name recurs in it (share /srv/docs, open folder "docs": /srv/), so
// the tail wins where it matches. A value of its own: the snapshot's rows
// stay as the source gave them, whatever later requests resolve.
std::u16string_view ShareRoot(const OpenFileRow& file) {
  const std::u16string_view p = file.Path.view();
  const std::u16string_view r = file.ShareRelativePath.view();
  if (r.empty()) return p;
  if (p.ends_with(r)) return p.substr(0, p.size() - r.size());
  return p.substr(0, p.find(r));
}

void TakeOpenFileSnapshot(const PacketInfo& pkt, RunState& run) {
  run.SmbOpenFileGetCnt = run.Source == nullptr ? 0
                                                : ListOpenFileRows(*run.Source, {pkt.PacketTime, pkt.PacketUsec},
                                                                      run.OpenFileRows.get(), run.SmbOpenFileCnt);
}

void TraceCandidate(std::int32_t i, const OpenFileRow& file, std::u16string_view root,
                    const RunState& run, std::int32_t nOutFileOrFolder) {
  if (!logs::TraceOn(3)) return;
  TOV_TRACE(3, "----------------------------\n");
  TOV_TRACE(3, "sBuffer=%s\n", tov::ToUtf8(run.sBuffer).c_str());
  TOV_TRACE(3, "TOV_SmbOpenFile[%d].Path=%s\n", i, tov::ToUtf8(root).c_str());
  TOV_TRACE(3, "TOV_SmbOpenFile[%d].ShareRelativePath=%s\n", i, tov::U8(file.ShareRelativePath).c_str());
  TOV_TRACE(3, "sAccessFullPath=%s\n", tov::ToUtf8(run.sAccessFullPath).c_str());
  TOV_TRACE(3, "nOutFileOrFolder=%d\n", nOutFileOrFolder);
  TOV_TRACE(3, "----------------------------\n");
}

// Finds the share's local root through the client's open files in the
// kept snapshot: the first root under which the name exists becomes the
// entry's SharePath. Returns the number of the client's records examined.
std::int32_t ResolveShare(RunState& run, std::int32_t index, std::u16string_view ClientIp) {
  std::int32_t examined = 0;
  for (std::int32_t i = 0; i < run.SmbOpenFileGetCnt; ++i) {
    const OpenFileRow& file = run.OpenFileRows[static_cast<std::size_t>(i)];
    if (file.ClientComputerName != ClientIp) continue;
    TOV_TRACE(3, "<< BF TOV_SmbOpenFile[%d].Path=%s\n", i, tov::U8(file.Path).c_str());
    TOV_TRACE(3, "<< BF TOV_SmbOpenFile[%d].ShareRelativePath=%s\n", i, tov::U8(file.ShareRelativePath).c_str());
    const std::u16string_view root = ShareRoot(file);
    TOV_TRACE(3, "<< AF TOV_SmbOpenFile[%d].Path=%s\n", i, tov::ToUtf8(root).c_str());
    run.sAccessFullPath.assign(root).append(run.sBuffer);
    std::int32_t nOutFileOrFolder = 0;
    CheckFileOrFolder(run.sAccessFullPath.c_str(), &nOutFileOrFolder);
    TraceCandidate(i, file, root, run, nOutFileOrFolder);
    ++examined;
    if (nOutFileOrFolder > 0) {
      run.AccessEntries.SetSharePath(index, root);
      break;
    }
  }
  return examined;
}

// The local folder the server's configuration gives the share of the
// entry's network path "\\server\share\"; false when no share of that
// name is defined (or its folder does not fit SharePath).
bool ResolveByShareList(RunState& run, std::int32_t index) {
  char local[kLocalFolderBytes];
  if (!tov::platform::ResolveNetworkPath(tov::U8(run.AccessEntries[index].SharePath).c_str(), local, sizeof local)) {
    return false;
  }
  const std::u16string folder = tov::ToUtf16(local);
  if (folder.size() > tov::WText<384>::kMaxLength) return false;
  TOV_TRACE(3, "<< Share folder from the configuration: %s\n", local);
  run.AccessEntries.SetSharePath(index, folder, true);
  return true;
}

// An entry in use: the configuration's folder is the share's; a guess from
// the client's open files (one probe per open file) is only for shares it
// lacks.
void ResolveInUse(RunState& run, std::int32_t index, std::u16string_view ClientIp) {
  const AccessEntry& entry = run.AccessEntries[index];
  if (entry.SharePathConfigured) return;
  if (entry.SharePath.starts_with(u"\\") && ResolveByShareList(run, index)) return;
  ResolveShare(run, index, ClientIp);
}

void WarnNoOpenFile() {
  TOV_ERR_LOG(Warn, "TOV_CreateSetInfoRequest", "TOV_CheckExistFileOrFolder Not Find Error.\n");
}

// Variant A: a free entry, resolved through a fresh snapshot. A tree no
// open file resolves is said once a minute as a tree of an unknown share;
// the line per request is for the trace levels that follow each request.
void ResolveClaimed(const PacketInfo& pkt, RunState& run, std::int32_t index) {
  TakeOpenFileSnapshot(pkt, run);
  TOV_TRACE(3, "<< SMBOpenFileGetCnt=%d\n", run.SmbOpenFileGetCnt);
  if (ResolveShare(run, index, pkt.ClientIp.view()) == 0 && logs::TraceOn(3)) WarnNoOpenFile();
}

// A share still known by its network path: its folder as the server's
// configuration defines it, else through the client's open files (variant C).
void ResolveNetworkPath(const PacketInfo& pkt, RunState& run, std::int32_t index) {
  if (ResolveByShareList(run, index)) return;
  TakeOpenFileSnapshot(pkt, run);
  if (ResolveShare(run, index, pkt.ClientIp.view()) == 0 && logs::TraceOn(3)) WarnNoOpenFile();
}

// The entry of the request's tree: in use (resolved again from the kept
// snapshot, variant B), made from the server's list of tree connects for a
// tree connected before the capture, waiting, or one claimed (variant A);
// -1 when the table has no entries or the tree is a named-pipe tree.
std::int32_t EntryOfTree(const PacketInfo& pkt, RunState& run) {
  std::int32_t index = FindEntry(run, pkt, 2);
  if (index < 0) index = run.AccessEntries.InUseOnOtherChannel(EntryKeysOf(pkt), pkt.ServerIp.view());
  if (index >= 0) {
    TOV_TRACE(2, "<< Access information search (TOV_USE) Find\n");
    TOV_TRACE(3, "<< SharePath Empty Check\n");
    ResolveInUse(run, index, pkt.ClientIp.view());
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_USE) Not Find\n");
  switch (TreeListedByServer(pkt, run, index)) {
    case ListedTree::Share:
      return index;
    case ListedTree::Pipe:
      return -1;
    case ListedTree::None:
      break;
  }
  index = FindEntry(run, pkt, 1);
  if (index >= 0) {
    TOV_CONSOLE_TRACE(5, "Access information search (TOV_WAIT) Find\n");
    TOV_TRACE(2, "Access information search (TOV_WAIT) Find\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_WAIT) Not Find\n");
  index = ClaimEntry(pkt, run);
  if (index >= 0) {
    TOV_TRACE(2, "<< Access information search (TOV_CLR) Setup\n");
    ResolveClaimed(pkt, run, index);
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_CLR) Not Find\n");
  run.NotActedOn.Count(tov::Reason::FullTable);
  TOV_ERR_LOG(Warn, "TOV_CreateSetInfoRequest", "TOV_AccessInfo_ST 空きテーブルなし\n");
  TOV_CONSOLE_TRACE(5, "ERROR : TOV_AccessInfo_ST Empty table Not Find\n");
  return -1;
}

// A tree connected before the capture whose share no source names (the
// server's list of tree connects neither): a record would carry the bare
// name and a made-up kind. The entry stays
// free, so that a later request may find the share.
void SayUnknownTree(const PacketInfo& pkt, RunState& run) {
  TOV_TRACE(2, "<< Tree %u of an unknown share: not recorded\n", pkt.Header.TreeId);
  if (!run.UnknownTrees.Count(pkt.PacketTime)) return;
  TOV_ERR_LOG(Warn, "TOV_CreateSetInfoRequest",
              "File requests on a tree whose share no source knows are not recorded: tree %u of session %llu of "
              "client %s port %s (a share connected before the capture began); such requests since the last such "
              "line %llu\n",
              pkt.Header.TreeId, static_cast<unsigned long long>(pkt.Header.SessionId), tov::U8(pkt.ClientIp).c_str(),
              tov::U8(pkt.ClientPort).c_str(), static_cast<unsigned long long>(run.UnknownTrees.unsaid));
  run.UnknownTrees.Said(pkt.PacketTime);
}

void TraceDataSet(std::int32_t index, const AccessEntry& entry, std::u16string_view sBuffer) {
  if (!logs::TraceOn(3)) return;
  TOV_TRACE(3, "----- Data Set -----------------------\n");
  TOV_TRACE(3, "TOV_AccessInfoIndex=%d\n", index);
  TraceEntryFields(3, index, entry);
  TOV_TRACE(3, "sBuffer=%s\n", tov::ToUtf8(sBuffer).c_str());
}

void HandleFileRequest(const PacketInfo& pkt, RunState& run) {
  SessionRow* session = MatchedSession(pkt, run);
  if (session == nullptr) return;
  const std::int32_t index = EntryOfTree(pkt, run);
  if (index < 0) return;
  const tov::WText<128> client_name = ClientNameOf(run.Names, *session, Direction::ClientToServer);
  if (run.AccessEntries[index].SharePath.starts_with(u"\\")) {
    TOV_TRACE(3, "<< Network Path : TOV_AccessInfo[%d].SharePath=%s\n", index,
              tov::U8(run.AccessEntries[index].SharePath).c_str());
    ResolveNetworkPath(pkt, run, index);
  }
  if (run.AccessEntries[index].SharePath.empty()) {
    SayUnknownTree(pkt, run);
    return;
  }
  run.AccessEntries.Update(index, [&](AccessEntry& e) { FillEntry(e, kEntryInUse, pkt, *session, client_name); });
  TraceDataSet(index, run.AccessEntries[index], run.sBuffer);
  ClassifyAccess(pkt, run, index, run.sBuffer);
}

}  // namespace

void HandleCreateSetInfoRequest(const PacketInfo& pkt, const smb2::Body& request, RunState& run) {
  const std::uint16_t command = pkt.Header.Command;
  if (command != tov::kSmb2Create && command != tov::kSmb2SetInfo) return;
  run.sBuffer.clear();
  const bool named =
      command == tov::kSmb2Create ? CreateName(pkt, request, run, run.sBuffer) : SetInfoName(request, run.sBuffer);
  if (named) HandleFileRequest(pkt, run);
  TOV_TRACE(2, "<< SMB2_CTRATE_REQUEST or SET_INFO_REQUEST ---END ---\n");
}

}  // namespace tov
