#include "platform/exe_path.h"

#include <unistd.h>

namespace tov::platform {

std::size_t ExecutablePath(char* out, std::size_t cap) {
  if (cap == 0) return 0;
  // readlink does not say whether it cut the path; one byte more than fits
  // tells.
  char path[4097];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path || static_cast<std::size_t>(n) >= cap) {
    out[0] = '\0';
    return 0;
  }
  const auto len = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < len; ++i) out[i] = path[i];
  out[len] = '\0';
  return len;
}

}  // namespace tov::platform
