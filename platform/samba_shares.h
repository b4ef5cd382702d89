// The local Samba server's share definitions, for network paths that name
// one of its shares (see ResolveNetworkPath in platform/file_stat.h).
#pragma once

#include <string>

namespace tov::platform {

// Where the share definitions come from: `testparm -s [smb_conf]`, run by
// its absolute path. Forgets the shares read so far.
void SetSambaShareTools(std::string testparm, std::string smb_conf);

}  // namespace tov::platform
