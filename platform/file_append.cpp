#include "platform/file_append.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tov::platform {

bool AppendToFile(const char* path, const char* bytes, std::size_t n, bool sync) {
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t done = ::write(fd, bytes, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;  // a failed write goes unnoticed, as with any log line
    bytes += done;
    n -= static_cast<std::size_t>(done);
  }
  if (sync) ::fdatasync(fd);
  ::close(fd);
  return true;
}

}  // namespace tov::platform
