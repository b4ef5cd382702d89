#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tov::platform {
namespace {

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The first error of the steps that write the temporary file.
int WriteTemporary(int fd, std::string_view text, mode_t mode) {
  if (const int error = WriteAll(fd, text)) return error;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return errno;
  return 0;
}

}  // namespace

int ReplaceFile(const char* path, std::string_view text, mode_t new_mode) {
  std::string temp = std::string(path) + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno;
  struct stat old {};
  const mode_t mode = ::stat(path, &old) == 0 ? (old.st_mode & 07777) : new_mode;
  int error = WriteTemporary(fd, text, mode);
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path) == 0) return 0;
  if (error == 0) error = errno;
  ::unlink(temp.c_str());
  return error;
}

int MakeParentFolders(const char* path, mode_t mode) {
  const std::string p = path;
  const std::size_t last_slash = p.rfind('/');
  if (last_slash == std::string::npos || last_slash == 0) return 0;
  // Each folder from the top down; a slash at 0 is the root, always there.
  for (std::size_t slash = p.find('/', 1); slash != std::string::npos && slash <= last_slash;
       slash = p.find('/', slash + 1)) {
    const std::string folder = p.substr(0, slash);
    if (::mkdir(folder.c_str(), mode) == 0) {
      // A new folder gets `mode` itself: the umask of a service may be stricter.
      if (::chmod(folder.c_str(), mode) != 0) return errno;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  return 0;
}

}  // namespace tov::platform
