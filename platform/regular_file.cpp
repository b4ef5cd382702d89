#include "platform/regular_file.h"

#include <sys/stat.h>

namespace tov::platform {

bool IsThereButNotRegular(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace tov::platform
