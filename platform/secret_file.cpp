#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/locked_memory.h"

namespace tov::platform {
namespace {

// A hash file lists accounts: far less than this.
constexpr off_t kMaxSecretFileSize = 16 << 20;

}  // namespace

SecretFile ReadSecretFile(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SecretFile::Unreadable;
  struct stat st {};
  SecretFile result = SecretFile::Read;
  if (::fstat(fd, &st) != 0) {
    result = SecretFile::Unreadable;
  } else if (!S_ISREG(st.st_mode)) {
    result = SecretFile::NotRegular;
  } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    result = SecretFile::OpenToOthers;
  } else if (st.st_size > kMaxSecretFileSize) {
    result = SecretFile::TooLarge;
  }
  text.clear();
  // Read into room made once: a string that grows leaves copies of the
  // secret behind in the memory it gives back.
  if (result == SecretFile::Read) text.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buffer[4096];
  while (result == SecretFile::Read) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) result = SecretFile::Unreadable;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxSecretFileSize)) result = SecretFile::TooLarge;
  }
  ::close(fd);
  Wipe(buffer, sizeof buffer);
  if (result != SecretFile::Read) Wipe(text);
  return result;
}

}  // namespace tov::platform
