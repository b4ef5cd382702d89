#include "platform/file_append.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tov::platform {

namespace {

int OpenForAppend(const char* path) {
  // Read access lets the writer look at the file's last bytes; a file the
  // agent may only write to is still appended to.
  int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  return fd;
}

std::string FolderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  if (slash == path) return "/";
  return std::string(path, static_cast<std::size_t>(slash - path));
}

// A folder that takes a new file: an unnamed file made and dropped at once
// where the file system allows it, else the permission check.
int CheckFolderTakesFile(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int CheckSpaceLeft(const std::string& folder) {
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return 0;  // unknown: the writes will tell
  return fs.f_bfree == 0 ? ENOSPC : 0;
}

}  // namespace

bool AppendFile::IsCurrent(const char* path) const {
  if (fd_ < 0 || path_ != path) return false;
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

int AppendFile::Open(const char* path) {
  Close();
  const int fd = OpenForAppend(path);
  if (fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  fd_ = fd;
  path_ = path;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return 0;
}

int AppendFile::Append(const char* bytes, std::size_t n) {
  if (fd_ < 0) return EBADF;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd_, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int error = w < 0 ? errno : EIO;
      if (done > 0) DropLastBytes(done);
      return error;
    }
    done += static_cast<std::size_t>(w);
  }
  return 0;
}

// The writers of one file take turns, so its end is where the bytes just
// appended end: the offset before them is known without asking for it on
// every append.
void AppendFile::DropLastBytes(std::size_t n) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<std::size_t>(st.st_size) < n) return;
  (void)::ftruncate(fd_, st.st_size - static_cast<off_t>(n));
}

int AppendFile::Sync() {
  if (fd_ < 0) return EBADF;
  return ::fdatasync(fd_) == 0 ? 0 : errno;
}

bool AppendFile::EndsWith(std::string_view tail) const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
  if (static_cast<std::size_t>(st.st_size) < tail.size()) return false;
  char last[8];
  if (tail.size() > sizeof last) return true;
  const ssize_t got = ::pread(fd_, last, tail.size(), st.st_size - static_cast<off_t>(tail.size()));
  if (got != static_cast<ssize_t>(tail.size())) return true;  // cannot tell (a write-only file)
  return std::string_view(last, tail.size()) == tail;
}

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

int CheckAppendable(const char* path) {
  const std::string folder = FolderOf(path);
  struct stat st {};
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return S_ISREG(st.st_mode) ? CheckSpaceLeft(folder) : 0;
  }
  if (errno != ENOENT) return errno;
  if (const int error = CheckFolderTakesFile(folder)) return error;
  return CheckSpaceLeft(folder);
}

std::string ErrorText(int error) {
  char buffer[128];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace tov::platform
