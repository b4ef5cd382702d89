// A file that holds secrets (the NT hashes or the keytab that open
// encrypted sessions): read only when no one but its owner may read it.
#pragma once

#include <string>

namespace tov::platform {

enum class SecretFile { Read, Unreadable, NotRegular, TooLarge, OpenToOthers };

// Reads `path` into `text`. The checks are made on the opened file, so that
// what is read is what was checked; a FIFO does not make it wait.
SecretFile ReadSecretFile(const char* path, std::string& text);

// The same checks alone, for a file a library reads itself (a keytab).
SecretFile CheckSecretFile(const char* path);

}  // namespace tov::platform
