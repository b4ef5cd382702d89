#include "app/state_sources.h"

#include "platform/secret_file.h"
#include "smb2/session_crypto.h"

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

bool LoadNtHashes(const KeysSettings& options, tov::smb2::NtHashes& hashes, std::string& error) {
  if (options.NtHashes[0] == '\0') return true;
  const std::string file = std::string("NtHashes file ") + options.NtHashes;
  std::string text;
  switch (tov::platform::ReadSecretFile(options.NtHashes, text)) {
    case tov::platform::SecretFile::Read:
      break;
    case tov::platform::SecretFile::Unreadable:
      error = file + " cannot be read";
      return false;
    case tov::platform::SecretFile::NotRegular:
      error = file + " is not a regular file";
      return false;
    case tov::platform::SecretFile::TooLarge:
      error = file + " is larger than 16 MiB";
      return false;
    case tov::platform::SecretFile::OpenToOthers:
      error = file + " may be read by others than its owner: not read (chmod 600 it)";
      return false;
  }
  std::string why;
  if (!tov::smb2::ParseNtHashes(text, hashes, why)) {
    error = file + ": " + why;
    return false;
  }
  if (!tov::smb2::LoadLegacyCiphers(why)) {
    error = file + " cannot be used: " + why;
    return false;
  }
  return true;
}
