// A log file kept open for appending whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tov::platform {

class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // True while the open file is the one `path` names: false when nothing is
  // open, when `path` changed, or when the open file has been moved away or
  // removed (log rotation), so that the next line goes to a file of the
  // configured name.
  bool IsCurrent(const char* path) const;

  // Closes the open file and opens `path` for appending, creating it when
  // missing. 0 or the errno of the failed open (nothing is open then).
  int Open(const char* path);

  // Appends all `n` bytes with O_APPEND (one write, so lines of several
  // writers never interleave), or none: after a failed or short write the
  // file is cut back to its size before, so no part of a line stays. 0 or
  // the errno of the failure.
  int Append(const char* bytes, std::size_t n);

  // fdatasync: the appended lines are on disk when it returns 0.
  int Sync();

  // False only when the open regular file is not empty and does not end
  // with `tail`.
  bool EndsWith(std::string_view tail) const;

  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  void DropLastBytes(std::size_t n);

  int fd_ = -1;
  std::string path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// 0 when a line could be appended to `path` now: the file exists and opens
// for writing, or it is missing and its folder takes a new file; and the
// file system has space left. Else the errno that stops it. Creates and
// changes nothing.
int CheckAppendable(const char* path);

// The text of an errno value.
std::string ErrorText(int error);

}  // namespace tov::platform
