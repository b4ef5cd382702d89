// The running executable's own path.
#pragma once

#include <cstddef>

namespace tov::platform {

// Writes the full path of the running executable (from /proc/self/exe) into
// `out` (capacity `cap` bytes, NUL included) and returns its length. 0 when
// the path cannot be read or does not fit whole: a cut path would name
// another folder.
std::size_t ExecutablePath(char* out, std::size_t cap);

}  // namespace tov::platform
