// NtHashes=pdbedit: the NT hashes of the server's own passdb, read by
// running `pdbedit -L -w` at start and again, on a helper thread, whenever
// the passdb file changes, so that an account added or a password changed
// while the agent runs is read from its next sign-in. The capture thread
// never waits for pdbedit: it takes whichever table is current at a
// sign-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/samba_passdb.h"
#include "smb2/nt_hash_table.h"

namespace tov {

// The NtHashes value that means the server's own passdb.
constexpr const char* kNtHashesFromPassdb = "pdbedit";

class PassdbHashes {
 public:
  // How often the passdb file's stamp is looked at.
  static constexpr std::chrono::seconds kCheckEvery{3};

  PassdbHashes(tov::smb2::NtHashTable& table, tov::platform::PassdbTools tools);
  PassdbHashes(const PassdbHashes&) = delete;
  PassdbHashes& operator=(const PassdbHashes&) = delete;
  // Stops the helper thread.
  ~PassdbHashes();

  // Finds the passdb file and reads the hashes into the table; false with
  // one line in `error` (pdbedit's exit status, never its output) when
  // pdbedit fails or lists something else.
  bool Load(std::string& error);
  // Follows the passdb file from now on, every kCheckEvery.
  void Follow();
  // One look at the passdb file: a new stamp reads the hashes again. A
  // failure keeps the table and is said once per run of failures.
  void CheckNow();

 private:
  bool Read(std::string& error);
  void Work();

  tov::smb2::NtHashTable& table_;
  const tov::platform::PassdbTools tools_;
  std::string passdb_file_;
  std::optional<tov::platform::FileStamp> read_stamp_;  // of the passdb when last read
  bool failing_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tov
