// The access table: one entry per share connection seen on the server.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>

#include "common/wtext.h"
#include "platform/zeroed_pages.h"

namespace tov {

enum AccessState : std::int32_t {
  kEntryFree = 0,   // free
  kEntryWaiting = 1,  // share requested, the server's answer not yet seen
  kEntryInUse = 2,   // share in use
};

struct AccessEntry {
  std::int32_t State;
  std::uint32_t TreeId;
  std::uint32_t ProcessId;
  std::uint64_t SessionId;
  tov::WText<384> SharePath;
  tov::WText<128> ClusterNodeName;
  tov::WText<128> ClientComputerName;
  tov::WText<128> ClientUserName;
  std::uint64_t SecondsIdle;
  std::uint64_t SecondsExists;
  tov::WText<128> Dialect;
  tov::WText<128> ServerPort;
  tov::WText<128> ClientPort;
  tov::WText<128> ServerIp;
  tov::WText<128> ClientIp;
  // SharePath is the share's folder as the server's configuration defines
  // it: the client's open files never override it.
  bool SharePathConfigured;
  // Capture time, in microseconds, of the last message of the entry's
  // connection: which entry a full table gives up.
  std::int64_t LastSeenUs;
  // The MessageId of the TREE_CONNECT request a waiting entry awaits the
  // answer to: two shares asked for at once on one session are completed
  // each by its own response.
  std::uint64_t MessageId;
};

// What finds an entry: the client's connection (address and port), the
// session on it, and the tree id or, for a tree still waiting for its
// answer, the MessageId of its request. The header's ProcessId is no key:
// clients fill it as they like, and vary it within one tree.
struct EntryKeys {
  std::u16string_view client_ip;
  std::u16string_view client_port;
  std::uint64_t session_id = 0;
  std::uint32_t tree_id = 0;
  // Nothing: any waiting entry of the session on the connection.
  std::optional<std::uint64_t> message_id;
};

// Makes the entry all zero, which frees it.
void ZeroAccessEntry(AccessEntry& entry);

// The entries, and indexes over them by state and by the keys the searches
// compare, so that no search walks the table. The entries are zero pages
// until claimed: a table of a million entries takes memory only for the
// entries in use. Entries change only through Update and Zero, which keep
// the indexes in step.
class AccessTable {
 public:
  // Sizes the table (a negative count counts as 0), every entry free.
  bool Allocate(std::int32_t count);
  std::int32_t size() const { return count_; }
  const AccessEntry& operator[](std::int32_t i) const { return entries_[static_cast<std::size_t>(i)]; }

  // Runs `change` on entry `i` and re-indexes it.
  template <typename Change>
  void Update(std::int32_t i, Change change) {
    Unindex(i);
    change(entries_[static_cast<std::size_t>(i)]);
    Index(i);
  }
  void Zero(std::int32_t i);
  // SharePath is no key of any index: it changes in place.
  void SetSharePath(std::int32_t i, std::u16string_view path, bool configured = false) {
    assert(path.size() <= tov::WText<384>::kMaxLength);
    entries_[static_cast<std::size_t>(i)].SharePath.assign(path);
    entries_[static_cast<std::size_t>(i)].SharePathConfigured = configured;
  }

  // The lowest index of a free entry, of a waiting entry of the session on
  // the connection (of the request, when the keys name its MessageId) and
  // of an entry in use of the session's tree on the connection; -1 when
  // there is none.
  std::int32_t FirstFree() const;
  std::int32_t FirstWaiting(const tov::EntryKeys& keys) const;
  std::int32_t FirstInUse(const tov::EntryKeys& keys) const;
  // The session's tree in use on another connection of the same client
  // address to the same server address: a second channel of the session.
  std::int32_t InUseOnOtherChannel(const tov::EntryKeys& keys, std::u16string_view server_ip) const;
  // The entry whose connection has been idle longest (the lowest index of
  // those idle as long); -1 when every entry is free.
  std::int32_t Idlest() const;

  // A message of the connection (client address and port) seen at `at_us`:
  // none of its entries is idle. Costs no allocation.
  void Touch(std::u16string_view ClientIp, std::u16string_view ClientPort, std::int64_t at_us);
  // Zeroes every entry of a connection that has ended; returns how many.
  std::int32_t ZeroOfConnection(std::u16string_view ClientIp, std::u16string_view ClientPort);

  // Zeroes the entries not free that `qualifies` takes among those of the
  // client address (and of its session, where given); returns how many.
  template <typename Qualifies>
  std::int32_t ZeroOfClient(std::u16string_view ClientIp, std::optional<std::uint64_t> SessionId, Qualifies qualifies);
  std::int32_t ZeroAllInUseOrWaiting();

 private:
  // Ordered by the key `KeyOf` gives for an entry, then by index, so that
  // the first index of a key is a lower_bound. The key reads the entry
  // itself, which is why an entry is unindexed before it changes.
  template <typename KeyOf>
  struct Order {
    using is_transparent = void;
    const AccessEntry* entries = nullptr;
    auto Key(std::int32_t i) const {
      return std::tuple_cat(KeyOf{}(entries[static_cast<std::size_t>(i)]), std::tuple<std::int32_t>(i));
    }
    bool operator()(std::int32_t a, std::int32_t b) const { return Key(a) < Key(b); }
    template <typename Probe>
    bool operator()(std::int32_t a, const Probe& p) const { return Key(a) < p; }
    template <typename Probe>
    bool operator()(const Probe& p, std::int32_t b) const { return p < Key(b); }
  };
  struct WaitKey {
    auto operator()(const AccessEntry& e) const {
      return std::tuple<std::uint64_t, std::u16string_view, std::u16string_view, std::uint64_t>(
          e.SessionId, e.ClientPort.view(), e.ClientIp.view(), e.MessageId);
    }
  };
  struct UseKey {
    auto operator()(const AccessEntry& e) const {
      return std::tuple<std::uint32_t, std::uint64_t, std::u16string_view, std::u16string_view>(
          e.TreeId, e.SessionId, e.ClientPort.view(), e.ClientIp.view());
    }
  };
  struct ClientKey {
    auto operator()(const AccessEntry& e) const {
      return std::tuple<std::u16string_view, std::uint64_t>(e.ClientIp.view(), e.SessionId);
    }
  };
  // The port first: it tells connections apart soonest.
  struct ConnectionKey {
    auto operator()(const AccessEntry& e) const {
      return std::tuple<std::u16string_view, std::u16string_view>(e.ClientPort.view(), e.ClientIp.view());
    }
  };
  struct IdleKey {
    auto operator()(const AccessEntry& e) const { return std::tuple<std::int64_t>(e.LastSeenUs); }
  };
  using ByConnection = std::set<std::int32_t, Order<ConnectionKey>>;
  ByConnection::const_iterator FirstOfConnection(std::u16string_view ClientIp, std::u16string_view ClientPort) const;
  bool OfConnection(ByConnection::const_iterator it, std::u16string_view ClientIp, std::u16string_view ClientPort) const;

  void Index(std::int32_t i);
  void Unindex(std::int32_t i);

  tov::platform::ZeroedArray<AccessEntry> entries_;
  std::int32_t count_ = 0;
  // Entries from used_end_ on have never been claimed; below it, the free
  // ones are listed.
  std::int32_t used_end_ = 0;
  std::set<std::int32_t> free_;
  std::set<std::int32_t, Order<WaitKey>> waiting_;
  std::set<std::int32_t, Order<UseKey>> in_use_;
  std::set<std::int32_t, Order<ClientKey>> by_client_;  // every entry not free
  ByConnection by_connection_;                          // every entry not free
  std::set<std::int32_t, Order<IdleKey>> by_idle_;      // every entry not free
};

template <typename Qualifies>
std::int32_t AccessTable::ZeroOfClient(std::u16string_view ClientIp, std::optional<std::uint64_t> SessionId,
                                           Qualifies qualifies) {
  const std::uint64_t first_session = SessionId.value_or(0);
  std::int32_t zeroed = 0;
  auto it = by_client_.lower_bound(std::tuple<std::u16string_view, std::uint64_t, std::int32_t>(
      ClientIp, first_session, INT32_MIN));
  while (it != by_client_.end()) {
    const AccessEntry& e = (*this)[*it];
    if (e.ClientIp.view() != ClientIp || (SessionId && e.SessionId != *SessionId)) break;
    const std::int32_t index = *it++;
    if (qualifies(e)) {
      Zero(index);
      ++zeroed;
    }
  }
  return zeroed;
}

// Searches or clears the table; `flg` selects the mode: 0 first free entry;
// 1 first waiting entry of the keys' session on their connection (of their
// request, when they name its MessageId); 2 first entry in use of the keys'
// tree, session and connection (all three return its index, the lowest
// that qualifies, or -1); 3 zero every entry not free; 4 and 5 zero the
// waiting entries of the keys' client address (these return the table's
// last index). Any other `flg` returns -1 and leaves the table alone.
std::int32_t SearchAccessTable(const tov::EntryKeys& keys, AccessTable& AccessEntries, std::int32_t flg);

// Frees (zeroes) the entries whose tree or session the client has given up:
// every waiting or in-use entry of the tree (TREE_DISCONNECT), or of the
// session (LOGOFF). Returns the number of entries freed.
std::int32_t FreeTreeEntries(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp,
                                    AccessTable& AccessEntries);
std::int32_t FreeSessionEntries(std::uint64_t SessionId, std::u16string_view ClientIp,
                                       AccessTable& AccessEntries);

}  // namespace tov
