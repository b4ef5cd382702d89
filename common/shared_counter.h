// A count that one thread keeps while other threads read it: the summary
// and the metrics file read the capture thread's counts as it runs.
#pragma once

#include <atomic>
#include <cstdint>

namespace tov {

// Only the owning thread adds, so an increment is a plain load and store
// of the one value (no locked instruction on the frame path); a reader sees
// a value the count had, never a torn one.
class SharedCounter {
 public:
  SharedCounter() = default;
  SharedCounter(std::uint64_t n) : n_(n) {}
  SharedCounter(const SharedCounter& other) : n_(other.load()) {}
  SharedCounter& operator=(const SharedCounter& other) {
    n_.store(other.load(), std::memory_order_relaxed);
    return *this;
  }

  SharedCounter& operator+=(std::uint64_t k) {
    n_.store(n_.load(std::memory_order_relaxed) + k, std::memory_order_relaxed);
    return *this;
  }
  SharedCounter& operator++() { return *this += 1; }

  std::uint64_t load() const { return n_.load(std::memory_order_relaxed); }
  // Read like the number it counts.
  operator std::uint64_t() const { return load(); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

}  // namespace tov
