/*
 * Owns at most one anonymous mapping. Map and move assignment release the old mapping first, and
 * Unmap leaves both fields zero. A moved-from object is left empty, so its destructor unmaps
 * nothing.
 */
#include "platform/zeroed_pages.h"

#include <sys/mman.h>

#include <utility>

namespace tov::platform {

ZeroedPages::ZeroedPages(ZeroedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ZeroedPages& ZeroedPages::operator=(ZeroedPages&& other) noexcept {
  // On a self-move, Unmap would otherwise release the very mapping this object is about to keep.
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ZeroedPages::~ZeroedPages() { Unmap(); }

bool ZeroedPages::Map(std::size_t bytes) {
  Unmap();
  if (bytes == 0) return true;
  // MAP_NORESERVE: a million-row table reserves address space, not memory.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = p;
  bytes_ = bytes;
  return true;
}

void ZeroedPages::Unmap() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
  data_ = nullptr;
  bytes_ = 0;
}

}  // namespace tov::platform
