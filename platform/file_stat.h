// What the file probes need of the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tov::platform {

struct FileTimes {
  bool is_folder = false;
  std::int64_t last_write = 0;   // mtime, whole seconds since the epoch
  std::int64_t last_access = 0;  // atime
  std::int64_t creation = 0;     // birth time where the file system keeps one, else ctime
};

// Reads the type and times of exactly `path` (no patterns); false when it
// cannot be read.
bool StatPath(const char* path, FileTimes& out);

// The modification time of `path` in nanoseconds since the epoch; nothing
// when it cannot be read.
std::optional<std::int64_t> ModificationTimeNs(const char* path);

// A path beginning with two backslashes that names a share of the local
// Samba server ("\\HOST\SHARE\rest") becomes that share's local folder
// followed by the rest, with "/" separators. False when the path is no such
// network path or the share is unknown. Writes at most `cap` bytes.
bool ResolveNetworkPath(std::string_view unc_utf8, char* out, std::size_t cap);

}  // namespace tov::platform
