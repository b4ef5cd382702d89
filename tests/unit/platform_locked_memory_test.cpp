// Key material's memory: a freed block must hold none of what was written
// into it, a block handed out holds zeros, small keys share pages, and a
// lock the limit refuses is said while the memory still works.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/locked_memory.h"

namespace tov {

namespace {

using tov::platform::LockedAllocator;
using tov::platform::LockedArena;

constexpr unsigned char kKeyByte = 0xA5;

bool AllZero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// The first word of a free slot links it to the next free one.
bool WipedButTheLink(const unsigned char* slot, std::size_t bytes) {
  std::uintptr_t link = 0;
  std::memset(&link, kKeyByte, sizeof link);
  if (std::memcmp(slot, &link, sizeof link) == 0) return false;
  return bytes <= sizeof link || std::count(slot + sizeof link, slot + bytes, kKeyByte) == 0;
}

TEST(LockedArena, FreedSlotsKeepNothingOfTheKeyAndComeBackZeroed) {
  // The arena's regions stay mapped while it lives, so a freed slot can be
  // read: only the free list's link may be there, the key's bytes not.
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{64}, std::size_t{100},
                                  LockedArena::kLargestSlot}) {
    LockedArena arena;
    auto* block = static_cast<unsigned char*>(arena.Allocate(bytes));
    ASSERT_NE(block, nullptr) << bytes;
    EXPECT_TRUE(AllZero(block, bytes)) << bytes;
    std::memset(block, kKeyByte, bytes);
    arena.Free(block, bytes);
    EXPECT_TRUE(WipedButTheLink(block, bytes)) << bytes << " bytes: key left after free";
    auto* again = static_cast<unsigned char*>(arena.Allocate(bytes));
    EXPECT_EQ(again, block) << bytes << ": the freed slot is handed out next";
    EXPECT_TRUE(AllZero(again, bytes)) << bytes;
    arena.Free(again, bytes);
  }
}

TEST(LockedArena, LargeBlocksAreZeroedAndGivenBack) {
  LockedArena arena;
  const std::size_t bytes = 3 * LockedArena::kLargestSlot + 5;
  auto* block = static_cast<unsigned char*>(arena.Allocate(bytes));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllZero(block, bytes));
  std::memset(block, kKeyByte, bytes);
  arena.Free(block, bytes);
}

TEST(LockedArena, SmallKeysSharePages) {
  // Two 32-byte keys for each of 4096 sessions: 256 KiB in slots, not a
  // page (or more) per key.
  LockedArena arena;
  constexpr std::size_t kKeys = 8192;
  constexpr std::size_t kKeyBytes = 32;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<void*> keys;
  std::set<std::uintptr_t> pages;
  for (std::size_t i = 0; i < kKeys; ++i) {
    keys.push_back(arena.Allocate(kKeyBytes));
    ASSERT_NE(keys.back(), nullptr);
    pages.insert(reinterpret_cast<std::uintptr_t>(keys.back()) / page);
  }
  EXPECT_EQ(std::set<void*>(keys.begin(), keys.end()).size(), kKeys);
  EXPECT_LE(pages.size(), kKeys * kKeyBytes / page);
  for (void* key : keys) arena.Free(key, kKeyBytes);
}

TEST(LockedAllocator, HoldsTheContainersOfKeys) {
  using Keys = std::unordered_map<
      std::string, std::vector<unsigned char, LockedAllocator<unsigned char>>, std::hash<std::string>, std::equal_to<>,
      LockedAllocator<std::pair<const std::string, std::vector<unsigned char, LockedAllocator<unsigned char>>>>>;
  Keys keys;
  for (int i = 0; i < 2000; ++i) keys["user" + std::to_string(i)].assign(32, static_cast<unsigned char>(i));
  EXPECT_EQ(keys.at("user1999")[31], static_cast<unsigned char>(1999));
  keys.clear();
  EXPECT_TRUE(keys.empty());
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// In a child of its own: the memory lock limit set to `limit` bytes and,
// for root, the capability that passes over it dropped with root itself.
// Exits 0 when the arena says it locked exactly when expected and a key
// freed from unlocked memory is still wiped; 2 when the limit cannot be set
// here.
void ArenaUnderMemlockLimit(rlim_t limit, bool expect_locked) {
  const rlimit lock_limit{limit, limit};
  if (setrlimit(RLIMIT_MEMLOCK, &lock_limit) != 0) std::_Exit(2);
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(2);
  LockedArena arena;
  auto* key = static_cast<unsigned char*>(arena.Allocate(32));
  if (key == nullptr) std::_Exit(3);
  std::memset(key, kKeyByte, 32);
  arena.Free(key, 32);
  if (!WipedButTheLink(key, 32)) std::_Exit(4);
  std::_Exit(arena.AllLocked() == expect_locked ? 0 : 5);
}

TEST(LockedArenaDeathTest, SaysWhenTheLimitRefusesTheLock) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's mlock locks nothing and always succeeds";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    rlim_t limit;
    bool locked;
  };
  for (const Case c : {Case{0, false}, Case{4 * LockedArena::kRegionBytes, true}}) {
    EXPECT_EXIT(ArenaUnderMemlockLimit(c.limit, c.locked), testing::ExitedWithCode(0), "")
        << "RLIMIT_MEMLOCK " << c.limit;
  }
}

}  // namespace

}  // namespace tov
