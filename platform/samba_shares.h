// The local Samba server's share definitions, for network paths that name
// one of its shares (see ResolveNetworkPath in platform/file_stat.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tov::platform {

// Where the share definitions come from: `testparm -s [smb_conf]`, run by
// its absolute path when a share is first needed, and again for a share it
// did not list only when the configuration file it loaded has changed since
// (or its last run failed), at most once per `reread_after`. Forgets the
// shares read so far.
void SetSambaShareTools(std::string testparm, std::string smb_conf,
                        std::chrono::seconds reread_after = std::chrono::seconds(60));

// Runs testparm now, so that the share folders are known before the first
// request needs one.
void LoadSambaShares();

// The names the server's own accounts sign in under as a domain: its
// workgroup and its NetBIOS name, from the last testparm run (Samba's
// defaults where the configuration sets none).
std::vector<std::string> SambaLocalDomains();

}  // namespace tov::platform
