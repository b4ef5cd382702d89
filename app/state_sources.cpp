#include "app/state_sources.h"

#include <string_view>

#include "platform/secret_file.h"
#include "smb2/session_crypto.h"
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

namespace {

// Why a secret file is not read, naming it; empty when it is read.
std::string RefusedBecause(tov::platform::SecretFile result, const std::string& file) {
  switch (result) {
    case tov::platform::SecretFile::Read:
      break;
    case tov::platform::SecretFile::Unreadable:
      return file + " cannot be read";
    case tov::platform::SecretFile::NotRegular:
      return file + " is not a regular file";
    case tov::platform::SecretFile::TooLarge:
      return file + " is larger than 16 MiB";
    case tov::platform::SecretFile::OpenToOthers:
      return file + " may be read by others than its owner: not read (chmod 600 it)";
  }
  return "";
}

}  // namespace

bool LoadNtHashes(const KeysSettings& options, tov::smb2::NtHashes& hashes, std::string& error) {
  if (options.NtHashes[0] == '\0') return true;
  const std::string file = std::string("NtHashes file ") + options.NtHashes;
  std::string text;
  error = RefusedBecause(tov::platform::ReadSecretFile(options.NtHashes, text), file);
  if (!error.empty()) return false;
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

bool LoadKeytab(const KeysSettings& options, std::unique_ptr<tov::smb2::ServiceKeytab>& keytab, std::string& error) {
  if (options.Keytab[0] == '\0') return true;
  error = RefusedBecause(tov::platform::CheckSecretFile(options.Keytab), std::string("Keytab file ") + options.Keytab);
  if (!error.empty()) return false;
  const tov::platform::SambaDomain domain = tov::platform::SambaDomainNames();
  keytab = tov::smb2::ServiceKeytab::Load(options.Keytab, domain.realm, domain.workgroup, error);
  return keytab != nullptr;
}
