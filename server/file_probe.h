// Probes of the server's own file system: does a path exist, and what are
// its time stamps as the server's clock reads them. What a client did with a
// file is judged from them by the classification (tracking).
#pragma once

#include <cstdint>
#include <optional>

namespace tov {

// Access kinds, by code.
enum AccessKind : std::int32_t {
  kKindNotFind = 0,
  kKindWrite = 1,
  kKindView = 2,
  kKindNew = 3,
  kKindDelete = 4,
  kKindOpen = 5,
  kKindRename = 6,
};

constexpr int kAccessKindCount = 7;
extern const char16_t FileAccessStatus[kAccessKindCount][8];

// The name of an access kind; "" for a code outside the table.
const char16_t* AccessKindName(std::int32_t kind);

// 1 when something exists at the path, else 0; nOutFileOrFolder is always
// written: 0 nothing, 1 a file, 2 a folder.
std::int32_t CheckFileOrFolder(const char16_t* szTargetPath, std::int32_t* nOutFileOrFolder);

// A file's last-write, creation and last-access times, in local seconds.
struct ProbedTimes {
  std::int64_t ZLocaTimeLW;
  std::int64_t ZLocaTimeCR;
  std::int64_t ZLocaTimeAC;
};

// The path's times, with their level-4 trace lines; nothing when the path
// cannot be read (gone, or a path that is not allowed).
std::optional<ProbedTimes> ReadProbedTimes(const char16_t* PathName);

// Stores the last-write (Flg 1), creation (Flg 3) or last-access (any other
// Flg) time in Filetime and returns 0; kKindDelete with in_time when the
// path cannot be read.
std::int32_t FileNotifyInfo(const char16_t* PathName, std::int64_t in_time, std::int64_t* Filetime, std::int32_t Flg);

}  // namespace tov
