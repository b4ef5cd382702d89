// Files rewritten whole while others read them: the settings file, and the
// metrics file a monitoring agent collects.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace tov::platform {

// Writes `text` to a temporary file in the folder of `path` (named `path`
// followed by a dot and six random characters) and renames it over `path`,
// so that a reader finds the old file or the new one, never a part of
// either. The old file's permissions are kept; a new file gets `new_mode`.
// 0, or the errno of the step that failed (the temporary file is gone then).
int ReplaceFile(const char* path, std::string_view text, mode_t new_mode = 0644);

// Creates the folder that holds `path`, and every folder above it that is
// missing, each with `mode` whatever the umask. 0 (also when they were
// there) or the errno of the first that could not be made.
int MakeParentFolders(const char* path, mode_t mode);

}  // namespace tov::platform
