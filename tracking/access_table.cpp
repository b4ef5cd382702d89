/*
 * Keeps the access entries in one zeroed array and, for each state and search key, an ordered set
 * of entry indexes whose comparator reads the entry itself. Every change goes through Update,
 * which unindexes the entry, changes it and indexes it again, so no set holds an index under a
 * stale key. Searches probe a set with lower_bound on a key ending in INT32_MIN, landing on the
 * lowest index with that key. SearchAccessTable maps its numeric flag onto these searches and
 * clears.
 */
#include "tracking/access_table.h"

#include <cstring>

namespace tov {

// All zero gives State kEntryFree, empty texts and zero keys.
void ZeroAccessEntry(AccessEntry& entry) { std::memset(static_cast<void*>(&entry), 0, sizeof entry); }

bool AccessTable::Allocate(std::int32_t count) {
  // The counts are reset first, so a failed allocation leaves a table of size 0.
  count_ = 0;
  used_end_ = 0;
  free_.clear();
  const std::int32_t wanted = count > 0 ? count : 0;
  if (!entries_.Allocate(static_cast<std::size_t>(wanted))) return false;
  count_ = wanted;
  // Each comparator holds the entries' address, so every set is rebuilt, empty, over the new
  // storage.
  waiting_ = decltype(waiting_)(Order<WaitKey>{entries_.get()});
  in_use_ = decltype(in_use_)(Order<UseKey>{entries_.get()});
  by_client_ = decltype(by_client_)(Order<ClientKey>{entries_.get()});
  by_connection_ = ByConnection(Order<ConnectionKey>{entries_.get()});
  by_idle_ = decltype(by_idle_)(Order<IdleKey>{entries_.get()});
  return true;
}

void AccessTable::Zero(std::int32_t i) {
  Update(i, [](AccessEntry& e) { ZeroAccessEntry(e); });
}

void AccessTable::Index(std::int32_t i) {
  const AccessEntry& e = (*this)[i];
  // A free entry at or past used_end_ is not listed: FirstFree reaches it through used_end_
  // itself.
  if (e.State == kEntryFree) {
    if (i < used_end_) free_.insert(i);
    return;
  }
  // The entries skipped on the way to a claimed one are free.
  for (; used_end_ < i; ++used_end_) free_.insert(used_end_);
  // Example: with used_end_ 3, claiming entry 5 lists 3 and 4 as free and moves used_end_ to 6;
  // claiming an entry below used_end_ leaves used_end_ alone.
  if (used_end_ == i) ++used_end_;
  if (e.State == kEntryWaiting) waiting_.insert(i);
  if (e.State == kEntryInUse) in_use_.insert(i);
  by_client_.insert(i);
  by_connection_.insert(i);
  by_idle_.insert(i);
}

void AccessTable::Unindex(std::int32_t i) {
  const AccessEntry& e = (*this)[i];
  if (e.State == kEntryFree) {
    free_.erase(i);
    return;
  }
  if (e.State == kEntryWaiting) waiting_.erase(i);
  if (e.State == kEntryInUse) in_use_.erase(i);
  by_client_.erase(i);
  by_connection_.erase(i);
  by_idle_.erase(i);
}

std::int32_t AccessTable::FirstFree() const {
  if (!free_.empty()) return *free_.begin();
  // Every listed free entry lies below used_end_, so the first of them comes before used_end_; -1
  // once every entry has been claimed and none freed.
  return used_end_ < count_ ? used_end_ : -1;
}

std::int32_t AccessTable::FirstWaiting(const tov::EntryKeys& keys) const {
  const auto session = std::tuple(keys.session_id, keys.client_port, keys.client_ip);
  if (keys.message_id) {
    // INT32_MIN as the index makes lower_bound land before every entry of this key, so the hit is
    // the lowest index awaiting that request.
    const auto probe = std::tuple_cat(session, std::tuple<std::uint64_t, std::int32_t>(*keys.message_id, INT32_MIN));
    const auto it = waiting_.lower_bound(probe);
    if (it == waiting_.end() || WaitKey{}((*this)[*it]) != std::tuple_cat(session, std::tuple(*keys.message_id))) {
      return -1;
    }
    return *it;
  }
  // Of the session's waiting entries, the lowest index, whatever request
  // each awaits.
  auto it = waiting_.lower_bound(std::tuple_cat(session, std::tuple<std::uint64_t, std::int32_t>(0, INT32_MIN)));
  std::int32_t first = -1;
  // The set orders a session's waiting entries by MessageId before index, so finding the lowest
  // index takes a walk over all of them, ending at the first entry of another session or
  // connection.
  for (; it != waiting_.end(); ++it) {
    const AccessEntry& e = (*this)[*it];
    if (std::tuple(e.SessionId, e.ClientPort.view(), e.ClientIp.view()) != session) break;
    if (first < 0 || *it < first) first = *it;
  }
  return first;
}

std::int32_t AccessTable::FirstInUse(const tov::EntryKeys& keys) const {
  const auto tree = std::tuple(keys.tree_id, keys.session_id, keys.client_port, keys.client_ip);
  const auto it = in_use_.lower_bound(std::tuple_cat(tree, std::tuple<std::int32_t>(INT32_MIN)));
  if (it == in_use_.end() || UseKey{}((*this)[*it]) != tree) return -1;
  return *it;
}

std::int32_t AccessTable::InUseOnOtherChannel(const tov::EntryKeys& keys, std::u16string_view server_ip) const {
  auto it = by_client_.lower_bound(
      std::tuple<std::u16string_view, std::uint64_t, std::int32_t>(keys.client_ip, keys.session_id, INT32_MIN));
  // by_client_ holds each entry not free of the address and session whatever its state or port, so
  // state, tree id and server address are checked one by one.
  for (; it != by_client_.end(); ++it) {
    const AccessEntry& e = (*this)[*it];
    if (e.ClientIp.view() != keys.client_ip || e.SessionId != keys.session_id) break;
    if (e.State == kEntryInUse && e.TreeId == keys.tree_id && e.ServerIp.view() == server_ip) return *it;
  }
  return -1;
}

// Ordered by LastSeenUs, then index: the oldest time comes first and ties go to the lowest index.
std::int32_t AccessTable::Idlest() const { return by_idle_.empty() ? -1 : *by_idle_.begin(); }

AccessTable::ByConnection::const_iterator AccessTable::FirstOfConnection(std::u16string_view ClientIp,
                                                                                std::u16string_view ClientPort) const {
  return by_connection_.lower_bound(
      std::tuple<std::u16string_view, std::u16string_view, std::int32_t>(ClientPort, ClientIp, INT32_MIN));
}

bool AccessTable::OfConnection(ByConnection::const_iterator it, std::u16string_view ClientIp,
                                   std::u16string_view ClientPort) const {
  return it != by_connection_.end() && ConnectionKey{}((*this)[*it]) == std::tuple(ClientPort, ClientIp);
}

// The idle index is the one whose key changes: its node is taken out and
// put back, which allocates nothing.
void AccessTable::Touch(std::u16string_view ClientIp, std::u16string_view ClientPort, std::int64_t at_us) {
  for (auto it = FirstOfConnection(ClientIp, ClientPort); OfConnection(it, ClientIp, ClientPort); ++it) {
    AccessEntry& e = entries_[static_cast<std::size_t>(*it)];
    // by_idle_ is the only set keyed on LastSeenUs; changing it while the node sits in the set
    // would break the set's order, so the node is taken out first.
    if (e.LastSeenUs == at_us) continue;
    auto node = by_idle_.extract(*it);
    e.LastSeenUs = at_us;
    by_idle_.insert(std::move(node));
  }
}

std::int32_t AccessTable::ZeroOfConnection(std::u16string_view ClientIp, std::u16string_view ClientPort) {
  std::int32_t zeroed = 0;
  for (auto it = FirstOfConnection(ClientIp, ClientPort); OfConnection(it, ClientIp, ClientPort);) {
    // The iterator moves on before Zero, which erases this node from by_connection_.
    const std::int32_t index = *it++;
    Zero(index);
    ++zeroed;
  }
  return zeroed;
}

std::int32_t AccessTable::ZeroAllInUseOrWaiting() {
  std::int32_t zeroed = 0;
  while (!by_client_.empty()) {
    // Each Zero removes the first node of by_client_, so the loop ends once every entry is free.
    Zero(*by_client_.begin());
    ++zeroed;
  }
  return zeroed;
}

std::int32_t SearchAccessTable(const tov::EntryKeys& keys, AccessTable& AccessEntries, std::int32_t flg) {
  const std::u16string_view ClientIp = keys.client_ip;
  switch (flg) {
    case 0:
      return AccessEntries.FirstFree();
    case 1:
      return AccessEntries.FirstWaiting(keys);
    case 2:
      return AccessEntries.FirstInUse(keys);
    case 3:
      AccessEntries.ZeroAllInUseOrWaiting();
      return AccessEntries.size() - 1;
    case 4:
    case 5:
      // With no session given, the walk starts at session 0 of the address and covers all its
      // sessions.
      AccessEntries.ZeroOfClient(ClientIp, std::nullopt, [](const AccessEntry& e) { return e.State == kEntryWaiting; });
      return AccessEntries.size() - 1;
    default:
      return -1;
  }
}

std::int32_t FreeTreeEntries(std::uint32_t TreeId, std::uint64_t SessionId, std::u16string_view ClientIp,
                                    AccessTable& AccessEntries) {
  // Only the given session's entries are walked, and both its waiting and in-use entries of the
  // tree are freed.
  return AccessEntries.ZeroOfClient(ClientIp, SessionId,
                                     [&](const AccessEntry& e) { return e.TreeId == TreeId; });
}

std::int32_t FreeSessionEntries(std::uint64_t SessionId, std::u16string_view ClientIp,
                                       AccessTable& AccessEntries) {
  return AccessEntries.ZeroOfClient(ClientIp, SessionId, [](const AccessEntry&) { return true; });
}

}  // namespace tov
