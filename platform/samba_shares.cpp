#include "platform/file_stat.h"

namespace tov::platform {

// Network paths stay unresolved until the share list of the local Samba
// server is read.
bool ResolveNetworkPath(std::string_view, char*, std::size_t) { return false; }

}  // namespace tov::platform
