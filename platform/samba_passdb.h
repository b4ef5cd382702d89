// The local Samba server's account database (its passdb), as Samba's own
// tools give it: where it is kept, and the NT hashes `pdbedit -L -w` lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/child_process.h"

namespace tov::platform {

struct PassdbTools {
  std::string pdbedit;   // absolute path
  std::string testparm;  // absolute path
  std::string smb_conf;  // empty: the tools' own default
};

// The file the passdb backend keeps its accounts in (`passdb backend`
// tdbsam or smbpasswd, with its path or the default one in `private dir` /
// `smb passwd file`), asked of testparm; empty for a backend kept elsewhere
// (ldapsam) or when testparm does not answer.
std::string PassdbFile(const PassdbTools& tools);

constexpr int kPdbeditTimeLimitMs = 30000;

// `pdbedit -L -w [-s smb_conf]`, for at most kPdbeditTimeLimitMs: its standard output is the server's
// accounts with their hashes, a secret to be wiped once read; its standard
// error may name them too and is for no log.
ChildRun ListPassdbHashes(const PassdbTools& tools);

// What tells that a file was written: its modification time, size and
// inode (a database written anew under the same name).
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace tov::platform
