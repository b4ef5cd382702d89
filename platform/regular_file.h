// Files the program reads whole must be regular files: opening a FIFO
// waits for a writer, and a link to a device such as /dev/zero never ends.
#pragma once

namespace tov::platform {

// True when something is at `path` (links followed) that is no regular file.
bool IsThereButNotRegular(const char* path);

}  // namespace tov::platform
