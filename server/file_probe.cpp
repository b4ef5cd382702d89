#include "server/file_probe.h"

#include <algorithm>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>

#include "common/utf.h"
#include "logs/logs.h"
#include "platform/clock.h"
#include "platform/file_stat.h"

namespace tov {

const char16_t FileAccessStatus[kAccessKindCount][8] = {u"NotFind", u"Write", u"View",  u"New",
                                                        u"Delete",  u"Open",  u"Rename"};

const char16_t* AccessKindName(std::int32_t kind) {
  return kind >= 0 && kind < kAccessKindCount ? FileAccessStatus[kind] : u"";
}

namespace {

// Paths reach the probes whole; one longer than the file system takes
// (4,096 bytes with its NUL) is refused, never cut into another path.
constexpr std::size_t kProbePathBytes = 4096;

// File names come from the clients. A ".." component would make the agent,
// which runs as root, look at files outside the share and log them as if
// the client had touched them; such a path counts as invalid (unreadable).
bool LeavesItsFolder(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The file-system path to probe for a path as the records hold it: a local
// path as it is, a network path of a local share through that share.
bool ProbePath(const char16_t* wide, char (&out)[kProbePathBytes]) {
  const std::string path = tov::ToUtf8(wide);
  if (path.size() >= sizeof out || LeavesItsFolder(path)) return false;
  if (path.starts_with("\\\\")) return tov::platform::ResolveNetworkPath(path, out, sizeof out);
  std::copy(path.begin(), path.end(), out);
  out[path.size()] = '\0';
  return true;
}

bool ReadTimes(const char16_t* wide, tov::platform::FileTimes& times) {
  char path[kProbePathBytes];
  return ProbePath(wide, path) && tov::platform::StatPath(path, times);
}

void TraceCalendar(const std::tm& tm) {
  TOV_TRACE(4, " %d %d %d %d %d %d\n", tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A file time in UTC, shifted by the local offset in force now (not at the
// time stamp's date), broken into calendar fields and read back as local
// time. This is how the server's own clock reads file times.
std::int64_t LocalSeconds(std::int64_t utc, const char* trace_title) {
  std::tm now{};
  const long offset = tov::platform::LocalCalendar(tov::platform::Now(), now) ? now.tm_gmtoff : 0;
  // mktime reads only the six calendar fields and the daylight-saving flag.
  std::tm record{};
  tov::platform::UtcCalendar(utc + offset, record);
  record.tm_isdst = -1;  // left to the C library
  if (trace_title != nullptr && logs::TraceOn(4)) {
    TOV_TRACE(4, "%s", trace_title);
    TraceCalendar(record);
  }
  return tov::platform::FromLocalCalendar(record);
}

}  // namespace

std::int32_t CheckFileOrFolder(const char16_t* szTargetPath, std::int32_t* nOutFileOrFolder) {
  std::int32_t found = 0;
  if (nOutFileOrFolder != nullptr) *nOutFileOrFolder = 0;
  if (szTargetPath == nullptr) return found;
  tov::platform::FileTimes times;
  if (!ReadTimes(szTargetPath, times)) return found;
  if (nOutFileOrFolder != nullptr) *nOutFileOrFolder = times.is_folder ? 2 : 1;
  return 1;
}

std::optional<ProbedTimes> ReadProbedTimes(const char16_t* PathName) {
  tov::platform::FileTimes times;
  const bool read = PathName != nullptr && ReadTimes(PathName, times);
  TOV_TRACE(4, "----------------------------\n");
  TOV_TRACE(4, "FileNotifyInfo START\n");
  TOV_TRACE(4, "GetFileAttributesEx Bool_Ret=%d\n", read ? 1 : 0);
  if (!read) {
    TOV_TRACE(4, "----------------------------\n");
    return std::nullopt;
  }
  ProbedTimes local;
  local.ZLocaTimeLW = LocalSeconds(times.last_write, "FileFile update time\n");
  local.ZLocaTimeCR = LocalSeconds(times.creation, "File make time\n");
  // NTFS moves the last-access time on every write and the Write rule
  // expects that; Linux does not (relatime), so a write counts as an access.
  local.ZLocaTimeAC = LocalSeconds(std::max(times.last_access, times.last_write), nullptr);
  return local;
}

std::int32_t FileNotifyInfo(const char16_t* PathName, std::int64_t in_time, std::int64_t* Filetime,
                            std::int32_t Flg) {
  const auto times = ReadProbedTimes(PathName);
  if (!times) {
    *Filetime = in_time;
    return kKindDelete;
  }
  *Filetime = Flg == 1 ? times->ZLocaTimeLW : Flg == 3 ? times->ZLocaTimeCR : times->ZLocaTimeAC;
  return 0;
}

}  // namespace tov
