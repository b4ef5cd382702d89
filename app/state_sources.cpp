#include "app/state_sources.h"

#include "platform/locked_memory.h"
#include "platform/secret_file.h"
#include "smb2/session_crypto.h"

#include <string_view>
#include <utility>

#include "platform/samba_shares.h"
#include "server/samba_source.h"
#include "server/state_timeline.h"

namespace {

// Samba's other tools live beside smbstatus (in /usr/bin), so a test that
// points SmbStatusPath at a folder of fake tools gets the fake testparm and
// pdbedit too.
std::string SambaToolBeside(std::string_view smbstatus, std::string_view tool) {
  const std::size_t slash = smbstatus.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "/usr/bin/" : smbstatus.substr(0, slash + 1);
  return std::string(folder) + std::string(tool);
}

bool LoadNtHashFile(const char* path, tov::smb2::NtHashes& hashes, std::string& error) {
  const std::string file = std::string("NtHashes file ") + path;
  std::string text;
  switch (tov::platform::ReadSecretFile(path, text)) {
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
  const bool parsed = tov::smb2::ParseNtHashes(text, hashes, why);
  tov::platform::Wipe(text);
  if (!parsed) error = file + ": " + why;
  return parsed;
}

}  // namespace

void UseSambaShareTools(const ServerOption_ST& options) {
  tov::platform::SetSambaShareTools(SambaToolBeside(options.SmbStatusPath, "testparm"), options.SmbConfPath);
}

std::unique_ptr<tov::RowTableSource> LoadRecording(const ServerOption_ST& options, std::string& error) {
  if (options.StateFile[0] == '\0') return std::make_unique<tov::RowTableSource>();
  return tov::LoadStateTimeline(options.StateFile, error);
}

std::unique_ptr<tov::StateSource> LocalServer(const ServerOption_ST& options) {
  return std::make_unique<tov::SambaStatusSource>(tov::SambaTools{options.SmbStatusPath, options.SmbConfPath});
}

bool LoadNtHashes(const KeysSettings& keys, const ServerOption_ST& server, tov::smb2::NtHashTable& table,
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
