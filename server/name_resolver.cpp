/*
 * Reverse lookups of client addresses are cached in a Shared block under one mutex. The resolver
 * and, in background mode, a detached worker both hold this block. Prefetch marks an entry pending
 * and queues its address. Work looks the address up with the mutex released and stores the answer.
 * HostName then returns any answer, stale or not. In synchronous mode, HostName looks up a missing
 * or stale address itself.
 */
#include "server/name_resolver.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/stop_signals.h"

namespace tov {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kFailureKeptFor{60};
// Spoofed or scanning sources must not grow the cache without end; past this
// only answers still wanted are kept.
constexpr std::size_t kMaxEntries = 65536;
// How long the resolver's end waits for a lookup in progress before leaving
// it to finish on its own.
constexpr std::chrono::milliseconds kStopWait{200};

void CopyName(const std::string& name, char* host, std::size_t cap) {
  if (cap == 0) return;
  const std::size_t n = std::min(name.size(), cap - 1);
  std::memcpy(host, name.data(), n);
  host[n] = '\0';
}

}  // namespace

struct NameResolver::Shared {
  struct Entry {
    std::string name;
    bool answered = false;
    bool pending = false;
    Clock::time_point answered_at{};
  };

  Shared(NameCacheSettings s, LookupFn fn) : settings(s), lookup(std::move(fn)) {}

  bool Fresh(const Entry& e, Clock::time_point now) const {
    // An empty name is a failed lookup and is kept for kFailureKeptFor. An entry that is pending
    // and not yet answered is never fresh.
    const auto kept = e.name.empty() ? kFailureKeptFor : std::chrono::seconds(settings.NameCacheSec);
    return e.answered && now - e.answered_at < kept;
  }

  // The entry of an address, made when there is room; nullptr when not.
  Entry* EntryOf(const IpAddress& key, Clock::time_point now) {
    if (const auto it = cache.find(key); it != cache.end()) return &it->second;
    if (cache.size() >= kMaxEntries) {
      // Pending entries survive the pruning, so an address whose lookup is queued is not queued
      // again.
      std::erase_if(cache, [&](const auto& kv) { return !kv.second.pending && !Fresh(kv.second, now); });
    }
    if (cache.size() >= kMaxEntries) return nullptr;
    return &cache[key];
  }

  void Store(const IpAddress& key, std::string name) {
    const auto now = tov::platform::SteadyNow();
    Entry* e = EntryOf(key, now);
    // When the cache is still full after pruning, the answer is dropped.
    if (e == nullptr) return;
    e->name = std::move(name);
    e->answered = true;
    e->pending = false;
    e->answered_at = now;
  }

  void Work() {
    platform::BlockStopSignalsInThisThread();
    std::unique_lock lock(mutex);
    for (;;) {
      // Stop is checked before the queue, so addresses still queued at the end are never looked
      // up.
      wake.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) break;
      const IpAddress key = queue.front();
      queue.pop_front();
      // A lookup may take long, so the mutex is released during it to let Prefetch and HostName
      // carry on.
      lock.unlock();
      std::string name = lookup(key);
      lock.lock();
      Store(key, std::move(name));
    }
    // The destructor waits on this flag.
    exited = true;
    wake.notify_all();
  }

  const NameCacheSettings settings;
  const LookupFn lookup;
  std::mutex mutex;
  std::condition_variable wake;
  std::unordered_map<IpAddress, Entry, IpAddressHash> cache;
  std::deque<IpAddress> queue;
  std::uint64_t lookups = 0;
  bool stop = false;
  bool exited = false;
};

std::string NameResolver::SystemLookup(const IpAddress& address) {
  char host[1025];
  platform::ReverseLookup(address, host, sizeof host);
  return host;
}

NameResolver::NameResolver(Mode mode, NameCacheSettings settings, LookupFn lookup)
    : mode_(mode), shared_(std::make_shared<Shared>(settings, std::move(lookup))) {
  // The thread keeps its own copy of shared_, so Shared outlives the resolver while a lookup is in
  // progress.
  if (mode_ == Mode::Background) std::thread([shared = shared_] { shared->Work(); }).detach();
}

NameResolver::~NameResolver() {
  if (mode_ != Mode::Background) return;
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->wake.notify_all();
  // The wait lasts at most kStopWait. A worker still inside a lookup then stores its answer and
  // exits on its own.
  shared_->wake.wait_for(lock, kStopWait, [&] { return shared_->exited; });
}

void NameResolver::Prefetch(const IpAddress& address) {
  if (mode_ != Mode::Background) return;
  std::lock_guard lock(shared_->mutex);
  Shared::Entry* e = shared_->EntryOf(address, tov::platform::SteadyNow());
  // Nothing is queued for an address that is already pending, freshly answered, or without room in
  // the cache.
  if (e == nullptr || e->pending || shared_->Fresh(*e, tov::platform::SteadyNow())) return;
  e->pending = true;
  ++shared_->lookups;
  shared_->queue.push_back(address);
  shared_->wake.notify_all();
}

void NameResolver::HostName(const char* address_text, char* host, std::size_t cap) {
  // host is emptied first, so every early return leaves it a valid, empty string.
  CopyName("", host, cap);
  const auto parsed = ParseAddress(address_text);
  if (!parsed) return;
  const IpAddress& address = *parsed;
  if (mode_ == Mode::Background) {
    // An older answer still being renewed beats none.
    Prefetch(address);
    std::lock_guard lock(shared_->mutex);
    if (const auto it = shared_->cache.find(address); it != shared_->cache.end() && it->second.answered) {
      CopyName(it->second.name, host, cap);
    }
    return;
  }
  std::unique_lock lock(shared_->mutex);
  const auto it = shared_->cache.find(address);
  if (it != shared_->cache.end() && shared_->Fresh(it->second, tov::platform::SteadyNow())) {
    CopyName(it->second.name, host, cap);
    return;
  }
  ++shared_->lookups;
  lock.unlock();
  // As in Work, the lookup runs without the mutex. The caller gets the answer even if Store then
  // finds no room for it.
  std::string name = shared_->lookup(address);
  CopyName(name, host, cap);
  lock.lock();
  shared_->Store(address, std::move(name));
}

std::uint64_t NameResolver::LookupsMade() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lookups;
}

}  // namespace tov
