// Zero-filled memory that costs nothing until it is written: the tables of a
// capture run are sized by the settings (up to a million rows) but only the
// rows in use should take memory.
#pragma once

#include <cstddef>
#include <type_traits>

namespace tov::platform {

// An anonymous private mapping of zero pages, unmapped at the end. The
// kernel gives a page memory only when it is first written.
class ZeroedPages {
 public:
  ZeroedPages() = default;
  ZeroedPages(const ZeroedPages&) = delete;
  ZeroedPages& operator=(const ZeroedPages&) = delete;
  ZeroedPages(ZeroedPages&& other) noexcept;
  ZeroedPages& operator=(ZeroedPages&& other) noexcept;
  ~ZeroedPages();

  // Replaces the mapping by a fresh one of `bytes` (none for 0). False, with
  // no mapping left, when the address space cannot be had.
  bool Map(std::size_t bytes);
  void* data() const { return data_; }

 private:
  void Unmap();
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// `count` rows of a plain record, all zero until written. The rows never
// move, so pointers and views into them stay valid while the array lives.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>, "rows are zero bytes until written");

 public:
  bool Allocate(std::size_t count) {
    count_ = 0;
    if (!pages_.Map(count * sizeof(T))) return false;
    count_ = count;
    return true;
  }
  T* get() const { return static_cast<T*>(pages_.data()); }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) const { return get()[i]; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  ZeroedPages pages_;
  std::size_t count_ = 0;
};

}  // namespace tov::platform
