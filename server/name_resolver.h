// Client host names through a cache, so that a slow or silent name server
// never holds up a decision. Positive answers are kept NameCacheSec
// seconds, failures a minute.
//
// Background mode (the live agent): the capture thread asks for a name the
// moment it sees a client's frame (Prefetch), a worker thread looks it up,
// and a record decided before the answer came gets the empty name, as a
// failed lookup gives. Synchronous mode (replay): a name not in the cache is
// looked up at once, so that every record gets the answer it got before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/name_lookup.h"
#include "server/session.h"

namespace tov {

// [Server] setting of the cache.
struct NameCacheSettings {
  std::int32_t NameCacheSec = 300;
};

class NameResolver final : public HostNames {
 public:
  enum class Mode { Background, Synchronous };
  // The host name of an address, or "" when it has none.
  using LookupFn = std::function<std::string(const IpAddress&)>;
  static std::string SystemLookup(const IpAddress& address);

  NameResolver(Mode mode, NameCacheSettings settings, LookupFn lookup = SystemLookup);
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Starts a lookup of an address whose name is not cached; never waits for
  // one. A no-op in synchronous mode.
  void Prefetch(const IpAddress& address);
  void HostName(const char* address_text, char* host, std::size_t cap) override;

  // Lookups started so far.
  std::uint64_t LookupsMade() const;

  struct Shared;

 private:
  const Mode mode_;
  // Shared with the worker, which may still be inside a lookup that will not
  // end soon when the resolver goes: it then finishes on its own.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tov
