// Appending one whole line to a file, the way every log line is written.
#pragma once

#include <cstddef>

namespace tov::platform {

// Opens `path` for appending (creating it when missing), writes the bytes
// with a single write so that lines of several writers never interleave, and
// closes it. With `sync` the data is on disk when the call returns. False
// when the file cannot be opened.
bool AppendToFile(const char* path, const char* bytes, std::size_t n, bool sync);

}  // namespace tov::platform
