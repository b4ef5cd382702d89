// Memory for key material (the NT hashes, the keys of encrypted sessions):
// kept out of swap (mlock), out of core dumps (MADV_DONTDUMP) and wiped
// before it is given back, so that a key lives nowhere but where it is used
// and only while it is used.
//
// Keys are small (16 or 32 bytes) and there may be one pair per session, up
// to tens of thousands: they share locked pages in fixed-size slots rather
// than taking a page each. A block too large for the slots (a hash table's
// bucket array) gets locked pages of its own.
#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace tov::platform {

// Overwrites `bytes` at `data` with zeros in a way the compiler may not
// leave out, though nothing reads them afterwards.
void Wipe(void* data, std::size_t bytes);
// Wipes the text's characters (up to its capacity) and empties it.
void Wipe(std::string& text);

class LockedArena {
 public:
  // Slot sizes, each twice the one before; a larger block is mapped alone.
  static constexpr std::size_t kSmallestSlot = 16;
  static constexpr std::size_t kLargestSlot = 2048;
  // The slots of one size are carved from regions of this size.
  static constexpr std::size_t kRegionBytes = 64 * 1024;

  LockedArena() = default;
  LockedArena(const LockedArena&) = delete;
  LockedArena& operator=(const LockedArena&) = delete;
  // Unmaps every region; whatever was still allocated is wiped with it.
  ~LockedArena();

  // `bytes` of memory aligned for any object, zero-filled; nullptr when
  // the address space cannot be had. Locking is tried, not required: see
  // AllLocked.
  void* Allocate(std::size_t bytes);
  // Wipes and gives back a block of Allocate(bytes).
  void Free(void* block, std::size_t bytes);

  // False once a region could not be locked (RLIMIT_MEMLOCK reached):
  // its keys may reach swap, though they are still wiped when freed.
  bool AllLocked() const;

 private:
  static constexpr std::size_t kSlotSizes = 8;
  static_assert(kSmallestSlot << (kSlotSizes - 1) == kLargestSlot);

  struct FreeSlot {
    FreeSlot* next;
  };
  static std::size_t SlotClass(std::size_t bytes);
  void* MapLocked(std::size_t bytes);
  bool AddRegion(std::size_t slot_class);

  mutable std::mutex mutex_;
  FreeSlot* free_[kSlotSizes] = {};
  std::vector<void*> regions_;
  bool all_locked_ = true;
};

// The process's arena for key material.
LockedArena& KeyArena();

// An allocator for std containers over KeyArena: a container of keys keeps
// its elements (and its nodes, for a map) in locked memory, wiped as each
// is freed.
template <class T>
struct LockedAllocator {
  using value_type = T;
  LockedAllocator() = default;
  template <class U>
  LockedAllocator(const LockedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = KeyArena().Allocate(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) noexcept { KeyArena().Free(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const LockedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tov::platform
