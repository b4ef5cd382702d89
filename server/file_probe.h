// Probes of the server's own file system: does a path exist, and what are
// its time stamps as the server's clock reads them. What a client did with a
// file is judged from them by the classification (tracking).
#pragma once

#include <cstdint>
#include <optional>

// Access kinds, by code.
enum TOV_AccessKind : std::int32_t {
  TOV_KIND_NOTFIND = 0,
  TOV_KIND_WRITE = 1,
  TOV_KIND_VIEW = 2,
  TOV_KIND_NEW = 3,
  TOV_KIND_DELETE = 4,
  TOV_KIND_OPEN = 5,
  TOV_KIND_RENAME = 6,
};

constexpr int kAccessKindCount = 7;
extern const char16_t FileAccessStatus[kAccessKindCount][8];

// The name of an access kind; "" for a code outside the table.
const char16_t* AccessKindName(std::int32_t kind);

// 1 when something exists at the path, else 0; nOutFileOrFolder is always
// written: 0 nothing, 1 a file, 2 a folder.
std::int32_t TOV_CheckExistFileOrFolder(const char16_t* szTargetPath, std::int32_t* nOutFileOrFolder);

// A file's last-write, creation and last-access times, in local seconds.
struct TOV_FileTimes {
  std::int64_t ZLocaTimeLW;
  std::int64_t ZLocaTimeCR;
  std::int64_t ZLocaTimeAC;
};

// The path's times, with their level-4 trace lines; nothing when the path
// cannot be read (gone, or a path that is not allowed).
std::optional<TOV_FileTimes> TOV_ReadFileTimes(const char16_t* PathName);

// Stores the last-write (Flg 1), creation (Flg 3) or last-access (any other
// Flg) time in Filetime and returns 0; TOV_KIND_DELETE with in_time when the
// path cannot be read.
std::int32_t FileNotifyInfo(const char16_t* PathName, std::int64_t in_time, std::int64_t* Filetime, std::int32_t Flg);
