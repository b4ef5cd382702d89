// The host-name cache: a lookup that does not answer never holds up the
// caller, answers and failures are kept, each address is asked once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "server/name_resolver.h"

namespace tov {

namespace {

using tov::NameResolver;

// Names by the address's last byte; 0 has none. Holds every lookup until
// the test opens the gate.
class FakeNames {
 public:
  std::string Lookup(const tov::IpAddress& a) {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    return a.bytes().back() == 0 ? "" : "host" + std::to_string(a.bytes().back()) + ".example";
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void AwaitAsked(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asked_ >= n; });
  }
  NameResolver::LookupFn Fn() {
    return [this](const tov::IpAddress& a) { return Lookup(a); };
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int asked_ = 0;
};

std::string Name(NameResolver& r, const char* dotted, std::size_t cap = 64) {
  char host[64] = "x";
  r.HostName(dotted, host, cap);
  return host;
}

TEST(NameResolver, BackgroundLookupsNeverHoldUpTheCaller) {
  FakeNames names;
  NameResolver r(NameResolver::Mode::Background, {300}, names.Fn());
  r.Prefetch(tov::IpAddress::V4({10, 0, 0, 1}));
  names.AwaitAsked(1);
  EXPECT_EQ(Name(r, "10.0.0.1"), "") << "not answered yet";
  EXPECT_EQ(Name(r, "10.0.0.1"), "");
  EXPECT_EQ(r.LookupsMade(), 1u) << "one lookup per address while it runs";
  names.Open();
  // The answer arrives on the worker; a decision made after it gets it.
  std::string got;
  for (int i = 0; i < 2000 && got.empty(); ++i) {
    got = Name(r, "10.0.0.1");
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, "host1.example");
  EXPECT_EQ(Name(r, "10.0.0.1", 5), "host");
  EXPECT_EQ(Name(r, "not an address"), "");
  EXPECT_EQ(r.LookupsMade(), 1u);
}

TEST(NameResolver, SynchronousAnswersAtOnceAndKeepsAnswersAndFailures) {
  FakeNames names;
  names.Open();
  NameResolver r(NameResolver::Mode::Synchronous, {300}, names.Fn());
  r.Prefetch(tov::IpAddress::V4({10, 0, 0, 1}));
  EXPECT_EQ(r.LookupsMade(), 0u) << "nothing in the background";
  EXPECT_EQ(Name(r, "10.0.0.1"), "host1.example");
  EXPECT_EQ(Name(r, "10.0.0.0"), "");
  EXPECT_EQ(Name(r, "10.0.0.1"), "host1.example");
  EXPECT_EQ(Name(r, "10.0.0.0"), "");
  EXPECT_EQ(r.LookupsMade(), 2u);

  // Answers kept for no time are asked again; failures still for a minute.
  NameResolver fresh(NameResolver::Mode::Synchronous, {0}, names.Fn());
  Name(fresh, "10.0.0.2");
  Name(fresh, "10.0.0.2");
  Name(fresh, "10.0.0.0");
  Name(fresh, "10.0.0.0");
  EXPECT_EQ(fresh.LookupsMade(), 3u);
}

// IPv6 clients are looked up and cached like IPv4 ones; the texts of one
// address are one entry, and an IPv4-mapped one is the IPv4 client.
TEST(NameResolver, BothFamiliesAndEveryTextOfAnAddressShareTheCache) {
  FakeNames names;
  names.Open();
  NameResolver r(NameResolver::Mode::Synchronous, {300}, names.Fn());
  EXPECT_EQ(Name(r, "fd00:231:7::7"), "host7.example");
  EXPECT_EQ(Name(r, "FD00:231:7:0::7"), "host7.example");
  EXPECT_EQ(Name(r, "10.0.0.9"), "host9.example");
  EXPECT_EQ(Name(r, "::ffff:10.0.0.9"), "host9.example");
  EXPECT_EQ(r.LookupsMade(), 2u);
}

// The system's lookup takes either family: the loopback addresses, looked
// up in a namespace of their own, have a name or none, never the numbers.
TEST(NameResolver, SystemLookupOfEitherFamilyNeverGivesTheNumbers) {
  for (const char* text : {"127.0.0.1", "::1", "fe80::1%1"}) {
    const std::string name = NameResolver::SystemLookup(*tov::ParseAddress(text));
    EXPECT_EQ(name.find_first_not_of("0123456789.:%"), name.empty() ? std::string::npos : 0u) << text << ": " << name;
  }
}

}  // namespace

}  // namespace tov
