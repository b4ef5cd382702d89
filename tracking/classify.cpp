/*
 * Decides what a client did with a file named in a CREATE or SET_INFO request and writes the
 * file-level Access record for it. ClassifyAccess probes the file on disk under the entry's share
 * path and compares its time stamps with the frame's time. It then overrides the kind for renames
 * and repeats, writes the record, counts the change, and keeps the entry, name and kind in
 * run.Last. The move and repeat rules look only at that one last record, so each call is compared
 * with the call before it.
 */
#include "tracking/classify.h"

#include <cinttypes>
#include <ctime>

#include "logs/logs.h"
#include "platform/clock.h"
#include "server/file_probe.h"
#include "tracking/access_entry.h"
#include "tracking/file_change.h"
#include "tracking/records.h"

namespace tov {

namespace {

// The client, tree and share of two entries agree: the keys of the two
// chaining rules over the last record.
bool SameAccess(const AccessEntry& a, const AccessEntry& b) {
  // ProcessId is compared too, so the same file reached under another process id of the same tree
  // does not chain.
  return a.TreeId == b.TreeId && a.SessionId == b.SessionId && a.ProcessId == b.ProcessId &&
         a.SharePath == b.SharePath && a.ClientPort == b.ClientPort && a.ClientIp == b.ClientIp &&
         a.ClientUserName == b.ClientUserName && a.ClientComputerName == b.ClientComputerName;
}

void TraceCalendar(std::int64_t t) {
  std::tm tm{};
  tov::platform::LocalCalendar(t, tm);
  // The fields print as std::tm holds them: years since 1900 and months from 0.
  TOV_TRACE(4, " %d %d %d %d %d %d\n", tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The full path is built whole in the run's buffer: a cut path could name
// the wrong file.
std::int32_t ProbedKind(const AccessEntry& entry, std::u16string_view sBuffer, std::int64_t frame_sec,
                        std::u16string& full_path) {
  // An entry without a share path gets NotFind without touching the disk.
  if (entry.SharePath.empty()) return kKindNotFind;
  // Share path and name are joined as they are, with no separator added.
  full_path.assign(entry.SharePath.view()).append(sBuffer);
  return AccessKindOfFile(full_path.c_str(), frame_sec);
}

void TraceKind(const char* prefix, std::int32_t kind) {
  TOV_TRACE(3, "%sret=%d FileAccessStatus=%s\n", prefix, kind, tov::Utf8Text<8>(AccessKindName(kind)).c_str());
}

// A rename right after the Delete record of the same client and share is
// the second half of a move: written as "old >> new", both names whole.
bool JoinRenameAfterDelete(const LastRecord& last, const AccessEntry& entry, std::u16string& sBuffer) {
  if (last.FileAccessStatusNpTmp != kKindDelete || !SameAccess(last.Entry, entry)) return false;
  // The two inserts at the front build old + " >> " + new: after a Delete of "a.txt", renaming to
  // "b.txt" gives "a.txt >> b.txt".
  sBuffer.insert(0, u" >> ");
  sBuffer.insert(0, last.sBufferTmp);
  TOV_TRACE(3, "Last access result matches Delete");
  TOV_TRACE(3, "Rename sBuffer = %s\n", tov::ToUtf8(sBuffer).c_str());
  return true;
}

bool RepeatsViewOrOpen(const LastRecord& last, const AccessEntry& entry, std::u16string_view sBuffer) {
  return (last.FileAccessStatusNpTmp == kKindView || last.FileAccessStatusNpTmp == kKindOpen) &&
         SameAccess(last.Entry, entry) && last.sBufferTmp == sBuffer;
}

void TraceOutput(const LastRecord& last) {
  if (!logs::TraceOn(2)) return;
  const AccessEntry& e = last.Entry;
  TOV_TRACE(2, "----- Data Outputt -----------------------\n");
  TOV_TRACE(2, "TOV_AccessInfoTmp.ProcessId=%u\n", e.ProcessId);
  TOV_TRACE(2, "TOV_AccessInfoTmp.SessionId=%" PRIu64 "\n", e.SessionId);
  TOV_TRACE(2, "TOV_AccessInfoTmp.TreeId=%u\n", e.TreeId);
  TOV_TRACE(2, "TOV_AccessInfoTmp.SV_IP=%s\n", tov::U8(e.ServerIp).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.CL_IP=%s\n", tov::U8(e.ClientIp).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.SV_Port=%s\n", tov::U8(e.ServerPort).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.CL_Port=%s\n", tov::U8(e.ClientPort).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.ClientComputerName=%s\n", tov::U8(e.ClientComputerName).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.ClientUserName=%s\n", tov::U8(e.ClientUserName).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.ClusterNodeName=%s\n", tov::U8(e.ClusterNodeName).c_str());
  TOV_TRACE(2, "TOV_AccessInfoTmp.SharePath=%s\n", tov::U8(e.SharePath).c_str());
  TOV_TRACE(2, "sBufferTmp=%s\n", tov::ToUtf8(last.sBufferTmp).c_str());
  TOV_TRACE(2, "FileAccessStatusNpTmp=%d\n", last.FileAccessStatusNpTmp);
}

}  // namespace

std::int32_t AccessKindOfTimes(const ProbedTimes& t, std::int64_t in_time) {
  if (logs::TraceOn(4)) {
    TOV_TRACE(4, "現時刻\n");
    TraceCalendar(in_time);
    TOV_TRACE(4, "FileNotifyInfo                                 in_time=%ld\n", static_cast<long>(in_time));
    TOV_TRACE(4, "FileNotifyInfo FILE_ADD(ftLastWriteTime)   ZLocaTimeLW=%ld\n", static_cast<long>(t.ZLocaTimeLW));
    TOV_TRACE(4, "FileNotifyInfo FILE_NEW(ftCreationTime)    ZLocaTimeCR=%ld\n", static_cast<long>(t.ZLocaTimeCR));
    TOV_TRACE(4, "FileNotifyInfo FILE_VIEW(ftLastAccessTime) ZLocaTimeAC=%ld\n", static_cast<long>(t.ZLocaTimeAC));
  }
  std::int32_t result = kKindNotFind;
  // The tests run in order and a later match overrides an earlier one. With CR 50, AC 85, LW 80
  // and in_time 90 the result is View; with LW 100, AC 95, CR 50 and in_time 90 it stays NotFind.
  if (t.ZLocaTimeLW <= in_time) {
    TOV_TRACE(4, "File view time ZLocaTimeLW <= in_time\n");
    result = kKindView;
  }
  if (t.ZLocaTimeLW == t.ZLocaTimeAC && t.ZLocaTimeLW > in_time) {
    TOV_TRACE(4, "File update time (ZLocaTimeLW == ZLocaTimeAC) && (ZLocaTimeLW > in_time)\n");
    result = kKindWrite;
  }
  // New needs only the three stamps equal, so it wins even over View, when the file was written
  // before the request.
  if (t.ZLocaTimeCR == t.ZLocaTimeAC && t.ZLocaTimeLW == t.ZLocaTimeAC && t.ZLocaTimeCR == t.ZLocaTimeLW) {
    TOV_TRACE(4, "File add time ZLocaTimeCR == ZLocaTimeAC\n");
    result = kKindNew;
  }
  TOV_TRACE(4, "----------------------------\n");
  return result;
}

std::int32_t AccessKindOfFile(const char16_t* path, std::int64_t in_time) {
  const auto times = ReadProbedTimes(path);
  // When no times can be read, the file is taken as gone and the kind is Delete.
  return times ? AccessKindOfTimes(*times, in_time) : kKindDelete;
}

void ClassifyAccess(const PacketInfo& pkt, RunState& run, std::int32_t index,
                        std::u16string& sBuffer) {
  const AccessEntry& entry = run.AccessEntries[index];
  LastRecord& last = run.Last;
  std::int32_t kind = ProbedKind(entry, sBuffer, pkt.PacketTime, run.sAccessFullPath);
  TraceKind("", kind);
  bool joined_rename = false;
  // A SET_INFO is classified Rename whatever the probe found.
  if (pkt.Header.Command == tov::kSmb2SetInfo) {
    kind = kKindRename;
    TraceKind("Rename ", kind);
    // Joining rewrites sBuffer before the repeat test below, so that test compares the joined
    // name.
    joined_rename = JoinRenameAfterDelete(last, entry, sBuffer);
  }
  // The same client and share naming the same file again right after a View or Open is recorded as
  // Open, replacing any kind chosen above.
  if (RepeatsViewOrOpen(last, entry, sBuffer)) {
    kind = kKindOpen;
    TOV_TRACE(3, "Last access result matches ret=%d FileAccessStatus=%s\n", kind,
              tov::Utf8Text<8>(AccessKindName(kind)).c_str());
  }
  // The answer is passed only when the frame carries one.
  WriteFileAccessRecord(entry, RecordTimeOf(pkt), kind, sBuffer, pkt.Answer ? &*pkt.Answer : nullptr);
  tov::CountFileChange(run, entry, kind, joined_rename, pkt);
  // Last is stored after the record is written, so the next request is compared with this one.
  last.Entry = entry;
  last.sBufferTmp.assign(sBuffer);
  last.FileAccessStatusNpTmp = kind;
  TraceOutput(last);
}

}  // namespace tov
