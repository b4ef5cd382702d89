// Where a run's server state comes from: the local Samba server, or a
// recording of what a server listed (a state timeline file, or nothing).
#pragma once

#include <memory>
#include <string>

#include "app/options.h"
#include "app/passdb_hashes.h"
#include "server/state_source.h"
#include "smb2/decryptor.h"
#include "smb2/service_keytab.h"

namespace tov {

// Share folders are read through the testparm of the settings' Samba
// tools, whichever source gives the sessions: the probes always look at
// this machine's disks.
void UseSambaShareTools(const ServerOptions& options);

// The settings' state timeline file; an empty recording when none is set.
// Nothing and a clear message in `error` when the file cannot be read or
// parsed.
std::unique_ptr<tov::RowTableSource> LoadRecording(const ServerOptions& options, std::string& error);

// The local Samba server, asked through the settings' smbstatus.
std::unique_ptr<tov::StateSource> LocalServer(const ServerOptions& options);

// The NT hashes the settings' NtHashes names, in `table`, with libcrypto
// ready to use them (nothing to load when it is empty): a file's, or with
// NtHashes=pdbedit the local server's passdb's, read now and followed by
// `passdb` while it lives. False and one clear line in `error`, naming no
// hash, when the file cannot be read, is open to others than its owner or
// does not parse, or when pdbedit fails.
bool LoadNtHashes(const KeysSettings& keys, const ServerOptions& server, tov::smb2::NtHashTable& table,
                  std::unique_ptr<PassdbHashes>& passdb, std::string& error);

// The server's keytab of the settings' Keytab file, in memory (nothing to
// load when it is empty: `keytab` stays empty). Its principals of the
// server's realm are named in the server's workgroup (testparm's, read
// before). False and one clear line in `error`, naming no key, when the
// file cannot be read, is open to others than its owner, or is no keytab.
bool LoadKeytab(const KeysSettings& options, std::unique_ptr<tov::smb2::ServiceKeytab>& keytab,
                std::string& error);

}  // namespace tov
