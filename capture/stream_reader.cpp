/*
 * FramerBuffers counts the bytes held against one bound and keeps up to eight returned buffers for
 * reuse. The scratch buffer is allocated at max_message_keep up front and is never counted.
 */
#include "capture/stream_reader.h"

#include <algorithm>

namespace tov {
namespace {

constexpr std::size_t kMaxSpareBuffers = 8;

}  // namespace

FramerBuffers::FramerBuffers(std::size_t max_message_keep, std::size_t max_held_bytes)
    : scratch_(max_message_keep), max_held_bytes_(max_held_bytes) {}

bool FramerBuffers::Reserve(std::size_t n) {
  // Written as a subtraction so held_bytes_ + n cannot overflow; for example, with a bound of 100
  // and 90 held, asking for 20 fails.
  if (n > max_held_bytes_ - held_bytes_) return false;
  held_bytes_ += n;
  return true;
}

bool FramerBuffers::Take(std::vector<std::uint8_t>& out, std::size_t capacity) {
  if (!spare_.empty()) {
    out = std::move(spare_.back());
    spare_.pop_back();
  }
  out.clear();
  // A reused buffer keeps its memory, so it costs the larger capacity; a spare of 8,192 bytes
  // taken for 4,096 is counted as 8,192.
  const std::size_t cost = std::max(capacity, out.capacity());
  if (!Reserve(cost)) {
    Give(out);
    return false;
  }
  out.reserve(capacity);
  held_bytes_ += out.capacity() - cost;  // the allocator may round up
  return true;
}

void FramerBuffers::Give(std::vector<std::uint8_t>& buffer) {
  // Empty buffers are not kept, and past eight spares the buffer's memory is freed by the reset
  // below.
  if (buffer.capacity() == 0) return;
  if (spare_.size() < kMaxSpareBuffers) {
    spare_.push_back(std::move(buffer));
  }
  buffer = {};
}

}  // namespace tov
