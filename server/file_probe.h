// Probes of the server's own file system: does a path exist, and what did a
// client do with a file, judged from its time stamps against the frame time.
#pragma once

#include <cstdint>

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

// Flg 1, 3 or 2: stores the last-write, creation or last-access time in
// Filetime and returns 0. Any other Flg: classifies the file against in_time.
std::int32_t FileNotifyInfo(const char16_t* PathName, std::int64_t in_time, std::int64_t* Filetime, std::int32_t Flg);
