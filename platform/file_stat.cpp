/*
 * Reads file types and times with statx, which can report a birth time where the file system keeps
 * one.
 */
#include "platform/file_stat.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace tov::platform {

bool StatPath(const char* path, FileTimes& out) {
  struct statx st {};
  // AT_NO_AUTOMOUNT keeps the probe from mounting an automount point.
  if (::statx(AT_FDCWD, path, AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  out.is_folder = S_ISDIR(st.stx_mode);
  out.last_write = st.stx_mtime.tv_sec;
  out.last_access = st.stx_atime.tv_sec;
  out.creation = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime.tv_sec : st.stx_ctime.tv_sec;
  return true;
}

std::optional<std::int64_t> ModificationTimeNs(const char* path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path, 0, STATX_MTIME, &st) != 0) return std::nullopt;
  // For example, 2 s and 5 ns give 2000000005.
  return st.stx_mtime.tv_sec * 1000000000LL + st.stx_mtime.tv_nsec;
}

}  // namespace tov::platform
