// The local Samba server's share definitions, for network paths that name
// one of its shares (see ResolveNetworkPath in platform/file_stat.h).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tov::platform {

// Where the share definitions come from: `testparm -s [smb_conf]`, run by
// its absolute path at LoadSambaShares (or when a share is first needed),
// then again in the background when the configuration file it loaded
// changes; a share it did not list asks for a new run only when that file
// has changed since (or the last run failed), at most once per
// `reread_after`. A lookup never waits for a run but the first. Forgets the
// shares read so far.
void SetSambaShareTools(std::string testparm, std::string smb_conf,
                        std::chrono::seconds reread_after = std::chrono::seconds(60));

// Runs testparm now, so that the share folders are known before the first
// request needs one, and from then on follows changes of the configuration.
void LoadSambaShares();

// The name of the share whose folder is `folder` (a trailing "/" on either
// side does not count), from the share list already read: never runs
// testparm. Empty when no share has that folder.
std::string SambaShareNameOf(std::string_view folder);

// The names the server's own accounts sign in under as a domain: its
// workgroup (unless it is a domain member, whose workgroup is the domain's)
// and its NetBIOS name, from the last testparm run (Samba's defaults where
// the configuration sets none).
std::vector<std::string> SambaLocalDomains();

// The domain the server is in, as testparm names it: its workgroup and its
// realm (empty when it has none). The Kerberos principals of the realm are
// the workgroup's accounts.
struct SambaDomain {
  std::string workgroup;
  std::string realm;
  bool member = false;  // a domain member: its workgroup is the domain's
};
SambaDomain SambaDomainNames();

// The account the server lists anonymous and guest sessions as (`guest
// account`, "nobody" where the configuration sets none).
std::string SambaGuestAccount();

}  // namespace tov::platform
