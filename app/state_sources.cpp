#include "app/state_sources.h"

#include <string_view>
#include <utility>

#include "platform/locked_memory.h"
#include "platform/samba_shares.h"
#include "platform/secret_file.h"
#include "smb2/session_crypto.h"
#include "server/samba_source.h"
#include "server/state_timeline.h"

namespace tov {

namespace {

// Samba's other tools live beside smbstatus (in /usr/bin), so a test that
// points SmbStatusPath at a folder of fake tools gets the fake testparm and
// pdbedit too.
std::string SambaToolBeside(std::string_view smbstatus, std::string_view tool) {
  const std::size_t slash = smbstatus.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "/usr/bin/" : smbstatus.substr(0, slash + 1);
  return std::string(folder) + std::string(tool);
}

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

bool LoadNtHashFile(const char* path, tov::smb2::NtHashes& hashes, std::string& error) {
  const std::string file = std::string("NtHashes file ") + path;
  std::string text;
  error = RefusedBecause(tov::platform::ReadSecretFile(path, text), file);
  if (!error.empty()) return false;
  std::string why;
  const bool parsed = tov::smb2::ParseNtHashes(text, hashes, why);
  tov::platform::Wipe(text);
  if (!parsed) error = file + ": " + why;
  return parsed;
}

}  // namespace

void UseSambaShareTools(const ServerOptions& options) {
  tov::platform::SetSambaShareTools(SambaToolBeside(options.SmbStatusPath, "testparm"), options.SmbConfPath);
}

std::unique_ptr<tov::RowTableSource> LoadRecording(const ServerOptions& options, std::string& error) {
  if (options.StateFile[0] == '\0') return std::make_unique<tov::RowTableSource>();
  return tov::LoadStateTimeline(options.StateFile, error);
}

std::unique_ptr<tov::StateSource> LocalServer(const ServerOptions& options) {
  return std::make_unique<tov::SambaStatusSource>(tov::SambaTools{options.SmbStatusPath, options.SmbConfPath});
}

bool LoadNtHashes(const KeysSettings& keys, const ServerOptions& server, tov::smb2::NtHashTable& table,
                  std::unique_ptr<PassdbHashes>& passdb, std::string& error) {
  if (keys.NtHashes[0] == '\0') return true;
  if (std::string_view(keys.NtHashes) == kNtHashesFromPassdb) {
    passdb = std::make_unique<PassdbHashes>(
        table, tov::platform::PassdbTools{SambaToolBeside(server.SmbStatusPath, "pdbedit"),
                                          SambaToolBeside(server.SmbStatusPath, "testparm"), server.SmbConfPath});
    if (!passdb->Load(error)) {
      error = "NtHashes=pdbedit: " + error;
      return false;
    }
  } else {
    tov::smb2::NtHashes hashes;
    if (!LoadNtHashFile(keys.NtHashes, hashes, error)) return false;
    table.Replace(std::move(hashes));
  }
  std::string why;
  if (!tov::smb2::LoadLegacyCiphers(why)) {
    error = std::string("NtHashes=") + keys.NtHashes + " cannot be used: " + why;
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

}  // namespace tov
