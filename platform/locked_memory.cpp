/*
 * Hands out zeroed memory that is kept out of core dumps and locked in RAM where the limit allows.
 * Small requests come from per-class free lists of power-of-two slots carved from shared regions,
 * all under one mutex; larger ones get a mapping of their own. Free wipes every block before it is
 * reused or unmapped, and it must be given the same byte count that was allocated. KeyArena
 * returns one arena shared by the whole process, built on first use.
 */
#include "platform/locked_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tov::platform {
namespace {

std::size_t PageRounded(std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void Wipe(void* data, std::size_t bytes) { ::explicit_bzero(data, bytes); }

// Resizing to capacity first lets the wipe reach the bytes past the old size too.
void Wipe(std::string& text) {
  text.resize(text.capacity());
  Wipe(text.data(), text.size());
  text.clear();
}

LockedArena::~LockedArena() {
  for (void* region : regions_) ::munmap(region, kRegionBytes);
}

// Doubles from kSmallestSlot until the slot covers bytes, so three times kSmallestSlot gives class
// 2, a slot four times kSmallestSlot.
std::size_t LockedArena::SlotClass(std::size_t bytes) {
  std::size_t slot_class = 0;
  for (std::size_t size = kSmallestSlot; size < bytes; size *= 2) ++slot_class;
  return slot_class;
}

// Locked where the limit allows; kept out of core dumps either way. The
// kernel hands the mapping out zero-filled.
void* LockedArena::MapLocked(std::size_t bytes) {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  ::madvise(block, bytes, MADV_DONTDUMP);
  if (::mlock(block, bytes) != 0) all_locked_ = false;
  return block;
}

bool LockedArena::AddRegion(std::size_t slot_class) {
  auto* region = static_cast<unsigned char*>(MapLocked(kRegionBytes));
  if (region == nullptr) return false;
  regions_.push_back(region);
  const std::size_t slot = kSmallestSlot << slot_class;
  // Pushing from the top down leaves the lowest-address slot at the head of the list.
  for (std::size_t at = kRegionBytes; at >= slot; at -= slot) {
    auto* free_slot = reinterpret_cast<FreeSlot*>(region + at - slot);
    free_slot->next = free_[slot_class];
    free_[slot_class] = free_slot;
  }
  return true;
}

void* LockedArena::Allocate(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > kLargestSlot) return MapLocked(PageRounded(bytes));
  const std::size_t slot_class = SlotClass(bytes);
  if (free_[slot_class] == nullptr && !AddRegion(slot_class)) return nullptr;
  FreeSlot* slot = free_[slot_class];
  free_[slot_class] = slot->next;
  slot->next = nullptr;  // the slot is handed out all zeros
  return slot;
}

void LockedArena::Free(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes > kLargestSlot) {
    Wipe(block, bytes);
    ::munmap(block, PageRounded(bytes));
    return;
  }
  const std::size_t slot_class = SlotClass(bytes);
  // The whole slot is wiped, not just the bytes asked for, and this happens outside the lock.
  Wipe(block, kSmallestSlot << slot_class);
  std::lock_guard lock(mutex_);
  auto* slot = static_cast<FreeSlot*>(block);
  slot->next = free_[slot_class];
  free_[slot_class] = slot;
}

// Stays false once any mlock has failed.
bool LockedArena::AllLocked() const {
  std::lock_guard lock(mutex_);
  return all_locked_;
}

LockedArena& KeyArena() {
  static LockedArena arena;
  return arena;
}

}  // namespace tov::platform
