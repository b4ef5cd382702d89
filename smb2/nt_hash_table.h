// The NT hashes the decryptor makes session keys from, as one table that a
// helper thread may replace whole while the capture thread reads it (the
// server's accounts change while the agent runs). The capture thread takes
// the table only at a sign-in, which is rare: a message that is no sign-in
// never touches the lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/locked_memory.h"
#include "smb2/session_crypto.h"

namespace tov::smb2 {

// NT hashes by user name, lower-cased (ASCII letters only); the entries in
// locked memory, wiped as they are freed.
using NtHashes = std::unordered_map<std::string, NtHash, std::hash<std::string>, std::equal_to<std::string>,
                                    platform::LockedAllocator<std::pair<const std::string, NtHash>>>;

class NtHashTable {
 public:
  NtHashTable() = default;
  explicit NtHashTable(NtHashes hashes) { Replace(std::move(hashes)); }

  // The table as it is now; a sign-in uses it while a newer one may come.
  std::shared_ptr<const NtHashes> Current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // The old table is freed (and wiped) by whoever holds it last, outside
  // the lock.
  void Replace(NtHashes hashes) {
    auto next = std::make_shared<const NtHashes>(std::move(hashes));
    std::lock_guard lock(mutex_);
    current_.swap(next);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const NtHashes> current_ = std::make_shared<const NtHashes>();
};

}  // namespace tov::smb2
