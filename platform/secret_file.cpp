#include "platform/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/locked_memory.h"

namespace tov::platform {
namespace {

// A hash file lists accounts, a keytab a few keys each: far less than this.
constexpr off_t kMaxSecretFileSize = 16 << 20;

SecretFile Checked(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return SecretFile::Unreadable;
  if (!S_ISREG(st.st_mode)) return SecretFile::NotRegular;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) return SecretFile::OpenToOthers;
  if (st.st_size > kMaxSecretFileSize) return SecretFile::TooLarge;
  return SecretFile::Read;
}

int OpenSecret(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

}  // namespace

SecretFile CheckSecretFile(const char* path) {
  const int fd = OpenSecret(path);
  if (fd < 0) return SecretFile::Unreadable;
  struct stat st {};
  const SecretFile result = Checked(fd, st);
  ::close(fd);
  return result;
}

SecretFile ReadSecretFile(const char* path, std::string& text) {
  const int fd = OpenSecret(path);
  if (fd < 0) return SecretFile::Unreadable;
  struct stat st {};
  SecretFile result = Checked(fd, st);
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
