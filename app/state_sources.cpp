#include "app/state_sources.h"

#include <string_view>

#include "platform/samba_shares.h"
#include "server/samba_source.h"
#include "server/state_timeline.h"

namespace {

// Samba's configuration tool lives beside smbstatus (both come with
// samba-common-bin), so a test that points SmbStatusPath at a folder of fake
// tools gets the fake testparm too.
std::string TestparmBeside(std::string_view smbstatus) {
  const std::size_t slash = smbstatus.rfind('/');
  if (slash == std::string_view::npos) return "/usr/bin/testparm";
  return std::string(smbstatus.substr(0, slash + 1)) + "testparm";
}

}  // namespace

void UseSambaShareTools(const ServerOption_ST& options) {
  tov::platform::SetSambaShareTools(TestparmBeside(options.SmbStatusPath), options.SmbConfPath);
}

std::unique_ptr<tov::RowTableSource> LoadRecording(const ServerOption_ST& options, std::string& error) {
  if (options.StateFile[0] == '\0') return std::make_unique<tov::RowTableSource>();
  return tov::LoadStateTimeline(options.StateFile, error);
}

std::unique_ptr<tov::StateSource> LocalServer(const ServerOption_ST& options) {
  return std::make_unique<tov::SambaStatusSource>(tov::SambaTools{options.SmbStatusPath, options.SmbConfPath});
}
