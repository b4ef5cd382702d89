// CREATE and SET_INFO (rename) requests: the file name, the entry of the
// tree the request belongs to, and the share's local folder, found through
// the open files of the same client. The classification writes the record.
#include "logs/logs.h"
#include "server/file_probe.h"
#include "server/open_file.h"
#include "server/session.h"
#include "tracking/access_entry.h"
#include "tracking/classify.h"
#include "tracking/tracking.h"

namespace {

// [MS-SMB2] 2.2.13 CREATE Request: NameLength at offset 46; the name is read
// from offset 56, directly behind the fixed part, whatever NameOffset says.
constexpr std::size_t kCreateNameLengthOffset = 46;
constexpr std::size_t kCreateNameOffset = 56;
constexpr std::uint16_t kCreateNameMaxBytes = 384;
constexpr std::uint16_t kCreateNameCutBytes = 382;

// [MS-SMB2] 2.2.39 SET_INFO Request: InfoType at offset 2, FileInfoClass at
// 3; the [MS-FSCC] 2.4.42.2 FILE_RENAME_INFORMATION buffer follows the
// 32-byte fixed part, its FileNameLength at body offset 48 (low two bytes
// only) and FileName at 52.
constexpr std::size_t kInfoTypeOffset = 2;
constexpr std::size_t kFileInfoClassOffset = 3;
constexpr std::uint8_t kInfoTypeFile = 1;
constexpr std::uint8_t kFileRenameInformation = 10;
constexpr std::size_t kRenameLengthOffset = 48;
constexpr std::size_t kRenameNameOffset = 52;

constexpr const char16_t* kNamedPipes[] = {u"spoolss", u"winreg", u"samr",   u"srvsvc",
                                           u"netdfs",  u"lsarpc", u"wkssvc", u"MsFteWds"};

using Name = tov::WText<384>;

// Local folders here are "/"-separated while SMB2 names use backslashes, so
// SharePath followed by the name is a path that can be probed and opened.
void TakeName(Name& sBuffer, std::span<const std::uint8_t> utf16le) {
  sBuffer.assign_utf16le(utf16le);
  sBuffer.replace_all(u'\\', u'/');
}

bool IsNamedPipe(const Name& sBuffer) {
  if (sBuffer.empty()) return true;
  for (const char16_t* pipe : kNamedPipes) {
    if (sBuffer.contains(pipe)) return true;
  }
  return false;
}

void TraceShort() { TOV_TRACE(2, "<< Recv Size Short\n"); }

// False when the request ends here.
bool CreateName(const TOV_PacketInfo_ST& pkt, Name& sBuffer) {
  TOV_TRACE(2, "<< SMB2_CTRATE_REQUEST ---START ---\n");
  const tov::ByteReader body = pkt.Body();
  const auto name_length = body.le16(kCreateNameLengthOffset);
  if (pkt.RemainLen < 4 || !name_length) {
    TraceShort();
    return false;
  }
  TOV_TRACE(3, "CTRATE_REQUEST->NameLength=%d\n", *name_length);
  // A name of more than 192 characters keeps its first 191.
  const std::uint16_t length = *name_length > kCreateNameMaxBytes ? kCreateNameCutBytes : *name_length;
  TakeName(sBuffer, body.tail(kCreateNameOffset, length));
  TOV_TRACE(3, "<< BF sBuffer = %s\n", tov::U8(sBuffer).c_str());
  sBuffer.cut(sBuffer.find(u":Zone.Identifier"));
  TOV_TRACE(3, "<< AF sBuffer = %s\n", tov::U8(sBuffer).c_str());
  if (IsNamedPipe(sBuffer)) {
    TOV_TRACE(2, "<< Named Pipe. Skip because there is no file access information. [%s][%d]\n",
              tov::U8(sBuffer).c_str(), static_cast<int>(sBuffer.size()));
    return false;
  }
  return true;
}

bool IsRename(const tov::ByteReader& body) {
  return body.u8(kInfoTypeOffset) == kInfoTypeFile && body.u8(kFileInfoClassOffset) == kFileRenameInformation;
}

bool SetInfoName(const TOV_PacketInfo_ST& pkt, Name& sBuffer) {
  TOV_TRACE(2, "<< SET_INFO_REQUEST ---- START ----\n");
  const tov::ByteReader body = pkt.Body();
  if (body.has(0, kFileInfoClassOffset + 1) && !IsRename(body)) return false;
  if (pkt.RemainLen <= 50) {
    TraceShort();
    return false;
  }
  const std::uint8_t low = body.u8(kRenameLengthOffset).value_or(0);
  const std::uint8_t high = body.u8(kRenameLengthOffset + 1).value_or(0);
  const std::size_t length = low + 256u * high;
  TOV_TRACE(3, "SetInfo_Length %x %x\n", low, high);
  TOV_TRACE(3, "SetInfo_Length_int %d\n", static_cast<int>(length));
  const auto name = body.bytes(kRenameNameOffset, length);
  if (pkt.RemainLen < length + kRenameNameOffset || !name) {
    TraceShort();
    return false;
  }
  TakeName(sBuffer, *name);
  TOV_TRACE(3, "Rename sBuffer %s\n", tov::U8(sBuffer).c_str());
  if (sBuffer.empty()) {
    TOV_TRACE(3, "<< File name Not Find\n");
    return false;
  }
  return true;
}

// Where the share's root ends in an open file's Path. The relative path is
// the tail of Path; cutting at its first occurrence instead would give a
// wrong root whenever the share's own folder name recurs in it (share
// /srv/docs, open folder "docs": /srv/), so the tail wins where it matches.
std::size_t ShareRootEnd(const tov::WText<384>& path, const tov::WText<384>& relative) {
  const std::u16string_view p = path.view();
  const std::u16string_view r = relative.view();
  return p.ends_with(r) ? p.size() - r.size() : p.find(r);
}

void TakeOpenFileSnapshot(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  run.SmbOpenFileGetCnt = run.Source == nullptr ? 0
                                                : TOV_SMB_OpenFileGet(*run.Source, {pkt.PacketTime, pkt.PacketUsec},
                                                                      run.TOV_SmbOpenFile.get(), run.SmbOpenFileCnt);
}

// Finds the share's local root through the client's open files in the
// kept snapshot: an open file's Path minus its ShareRelativePath (cut in
// place, and kept so) is its share's root; the first root under which the
// name exists is taken. Returns the number of the client's records examined.
std::int32_t ResolveShare(TOV_RunState& run, TOV_AccessInfo_ST& entry, const Name& sBuffer,
                          std::u16string_view CL_IP) {
  std::int32_t examined = 0;
  for (std::int32_t i = 0; i < run.SmbOpenFileGetCnt; ++i) {
    TOV_SmbOpenFile_ST& file = run.TOV_SmbOpenFile[i];
    if (file.ClientComputerName != CL_IP) continue;
    TOV_TRACE(3, "<< BF TOV_SmbOpenFile[%d].Path=%s\n", i, tov::U8(file.Path).c_str());
    TOV_TRACE(3, "<< BF TOV_SmbOpenFile[%d].ShareRelativePath=%s\n", i, tov::U8(file.ShareRelativePath).c_str());
    if (!file.ShareRelativePath.empty()) file.Path.cut(ShareRootEnd(file.Path, file.ShareRelativePath));
    TOV_TRACE(3, "<< AF TOV_SmbOpenFile[%d].Path=%s\n", i, tov::U8(file.Path).c_str());
    // Both parts hold at most 383 units: the candidate always fits whole.
    tov::WText<768> sAccessFullPath(file.Path.view());
    sAccessFullPath.append(sBuffer.view());
    std::int32_t nOutFileOrFolder = 0;
    TOV_CheckExistFileOrFolder(sAccessFullPath.c_str(), &nOutFileOrFolder);
    if (TraceOn(3)) {
      TOV_TRACE(3, "----------------------------\n");
      TOV_TRACE(3, "sBuffer=%s\n", tov::U8(sBuffer).c_str());
      TOV_TRACE(3, "TOV_SmbOpenFile[%d].Path=%s\n", i, tov::U8(file.Path).c_str());
      TOV_TRACE(3, "TOV_SmbOpenFile[%d].ShareRelativePath=%s\n", i, tov::U8(file.ShareRelativePath).c_str());
      TOV_TRACE(3, "sAccessFullPath=%s\n", tov::U8(sAccessFullPath).c_str());
      TOV_TRACE(3, "nOutFileOrFolder=%d\n", nOutFileOrFolder);
      TOV_TRACE(3, "----------------------------\n");
    }
    ++examined;
    if (nOutFileOrFolder > 0) {
      entry.SharePath = file.Path;
      break;
    }
  }
  return examined;
}

void WarnNoOpenFile() {
  TOV_ERR_LOG(Warn, "TOV_CreateSetInfoRequest", "TOV_CheckExistFileOrFolder Not Find Error.\n");
}

// Variant A: a free entry, resolved through a fresh snapshot.
void ResolveClaimed(const TOV_PacketInfo_ST& pkt, TOV_RunState& run, TOV_AccessInfo_ST& entry, const Name& sBuffer) {
  TakeOpenFileSnapshot(pkt, run);
  TOV_TRACE(3, "<< SMBOpenFileGetCnt=%d\n", run.SmbOpenFileGetCnt);
  if (ResolveShare(run, entry, sBuffer, pkt.CL_IP.view()) == 0) WarnNoOpenFile();
}

// Variant C: a share still known by its network path, through a fresh snapshot.
void ResolveNetworkPath(const TOV_PacketInfo_ST& pkt, TOV_RunState& run, TOV_AccessInfo_ST& entry,
                        const Name& sBuffer) {
  TakeOpenFileSnapshot(pkt, run);
  if (ResolveShare(run, entry, sBuffer, pkt.CL_IP.view()) == 0 && TraceOn(3)) WarnNoOpenFile();
}

// The entry of the request's tree: in use (resolved again from the kept
// snapshot, variant B), waiting, or a free one claimed (variant A); -1 when
// the table is full.
std::int32_t EntryOfTree(const TOV_PacketInfo_ST& pkt, TOV_RunState& run, const Name& sBuffer) {
  std::int32_t index = FindEntry(run, pkt, 2);
  if (index >= 0) {
    TOV_TRACE(2, "<< Access information search (TOV_USE) Find\n");
    TOV_TRACE(3, "<< SharePath Empty Check\n");
    ResolveShare(run, run.TOV_AccessInfo[index], sBuffer, pkt.CL_IP.view());
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_USE) Not Find\n");
  index = FindEntry(run, pkt, 1);
  if (index >= 0) {
    TOV_CONSOLE_TRACE(5, "Access information search (TOV_WAIT) Find\n");
    TOV_TRACE(2, "Access information search (TOV_WAIT) Find\n");
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_WAIT) Not Find\n");
  index = FindEntry(run, pkt, 0);
  if (index >= 0) {
    TOV_TRACE(2, "<< Access information search (TOV_CLR) Setup\n");
    ResolveClaimed(pkt, run, run.TOV_AccessInfo[index], sBuffer);
    return index;
  }
  TOV_TRACE(2, "<< Access information search (TOV_CLR) Not Find\n");
  TOV_ERR_LOG(Warn, "TOV_CreateSetInfoRequest", "TOV_AccessInfo_ST 空きテーブルなし\n");
  TOV_CONSOLE_TRACE(5, "ERROR : TOV_AccessInfo_ST Empty table Not Find\n");
  return -1;
}

void TraceDataSet(std::int32_t index, const TOV_AccessInfo_ST& entry, const Name& sBuffer) {
  if (!TraceOn(3)) return;
  TOV_TRACE(3, "----- Data Set -----------------------\n");
  TOV_TRACE(3, "TOV_AccessInfoIndex=%d\n", index);
  TraceEntryFields(3, index, entry);
  TOV_TRACE(3, "sBuffer=%s\n", tov::U8(sBuffer).c_str());
}

void HandleFileRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run, Name& sBuffer) {
  TOV_SmbSession_ST* session = MatchedSession(pkt, run);
  if (session == nullptr) return;
  const std::int32_t index = EntryOfTree(pkt, run, sBuffer);
  if (index < 0) return;
  TOV_AccessInfo_ST& entry = run.TOV_AccessInfo[index];
  const tov::WText<128> client_name = TOV_ClientNameGet(run.Names, *session, TOV_Direction::ClientToServer);
  if (entry.SharePath.starts_with(u"\\")) {
    TOV_TRACE(3, "<< Network Path : TOV_AccessInfo[%d].SharePath=%s\n", index, tov::U8(entry.SharePath).c_str());
    ResolveNetworkPath(pkt, run, entry, sBuffer);
  }
  FillEntry(entry, TOV_USE, pkt, *session, client_name);
  TraceDataSet(index, entry, sBuffer);
  TOV_AccessClassify(pkt, run, index, sBuffer);
}

}  // namespace

void TOV_CreateSetInfoRequest(const TOV_PacketInfo_ST& pkt, TOV_RunState& run) {
  const std::uint16_t command = pkt.Header.Command;
  if (command != kSmb2Create && command != kSmb2SetInfo) return;
  Name sBuffer;
  const bool named = command == kSmb2Create ? CreateName(pkt, sBuffer) : SetInfoName(pkt, sBuffer);
  if (named) HandleFileRequest(pkt, run, sBuffer);
  TOV_TRACE(2, "<< SMB2_CTRATE_REQUEST or SET_INFO_REQUEST ---END ---\n");
}
