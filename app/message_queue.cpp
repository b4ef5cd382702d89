#include "app/message_queue.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace tov {

// Each entry is its head followed by the message bytes, padded so that the
// next head starts aligned. A head of size 0 (or an end too short for a
// head) tells the reader that the writer went on at the ring's start.
struct MessageQueue::EntryHead {
  QueuedItem item;
  SteadyTime arrival;
  std::uint32_t payload;  // message bytes
  std::uint32_t size;     // the whole entry; 0 marks the wrap
};


namespace {

constexpr std::size_t kAlign = 8;
// The writer goes back to the ring's start early once it is half way in
// and twice as far as the bytes waiting, so that a queue that is never
// empty touches (and keeps resident) about half its capacity, not all of
// it. Not earlier: until the reader passes the point where the writer went
// back, the queue holds at most that point's worth, and a burst must find
// at least half the capacity.
constexpr std::size_t AlignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

MessageQueue::MessageQueue(std::size_t capacity_bytes, std::optional<std::chrono::milliseconds> answer_window)
    : capacity_(AlignUp(capacity_bytes)),
      answer_window_(answer_window ? std::optional<std::chrono::microseconds>(*answer_window) : std::nullopt),
      ring_(new std::uint8_t[capacity_]) {
  static_assert(std::is_trivially_copyable_v<EntryHead>, "heads are copied as bytes");
}

std::size_t MessageQueue::EntrySize(std::size_t payload) const { return AlignUp(sizeof(EntryHead) + payload); }

bool MessageQueue::HasRoomFor(std::size_t entry) const {
  if (count_ == 0) return entry <= capacity_;
  if (wrapped_) return tail_ + entry <= head_;
  return tail_ + entry <= capacity_ || entry <= head_;
}

bool MessageQueue::Push(const QueuedItem& item, std::span<const std::uint8_t> bytes, SteadyTime arrival,
                        bool wait_for_room) {
  const std::size_t entry = EntrySize(bytes.size());
  std::unique_lock lock(mutex_);
  latest_us_ = std::max(latest_us_, Micros(item.message.meta.time));
  if (wait_for_room && !HasRoomFor(entry) && entry <= capacity_) {
    room_wanted_ = true;
    has_message_.notify_one();
    has_room_.wait(lock, [&] { return HasRoomFor(entry) || discarding_; });
    room_wanted_ = false;
  }
  if (discarding_) {
    ++discarded_;
    return false;
  }
  if (!HasRoomFor(entry)) {
    ++dropped_;
    return false;
  }
  if (count_ == 0) head_ = tail_ = 0, wrapped_ = false;
  const bool far_enough = tail_ >= std::max(capacity_ / 2, 2 * (tail_ - head_)) && entry <= head_;
  if (!wrapped_ && (tail_ + entry > capacity_ || far_enough)) {
    if (capacity_ - tail_ >= sizeof(EntryHead)) {
      const EntryHead marker{};
      std::memcpy(&ring_[tail_], &marker, sizeof marker);
    }
    tail_ = 0;
    wrapped_ = true;
  }
  const std::span<const std::uint8_t> stored(ring_.get() + tail_ + sizeof(EntryHead), bytes.size());
  EntryHead head{item, arrival, static_cast<std::uint32_t>(bytes.size()), static_cast<std::uint32_t>(entry)};
  head.item.message = smb2::Rebased(item.message, bytes, stored);
  std::memcpy(&ring_[tail_], &head, sizeof head);
  if (!bytes.empty()) std::memcpy(&ring_[tail_ + sizeof head], bytes.data(), bytes.size());
  tail_ += entry;
  bytes_ += entry;
  high_water_ = std::max(high_water_, tail_);
  ++count_;
  lock.unlock();
  has_message_.notify_one();
  return true;
}

void MessageQueue::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  has_message_.notify_all();
}

void MessageQueue::Discard() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    discarding_ = true;
    discarded_ += count_;
    head_ = tail_ = count_ = bytes_ = 0;
    wrapped_ = false;
  }
  has_message_.notify_all();
  has_room_.notify_all();
}

// The oldest entry's head, after stepping over the wrap marker.
MessageQueue::EntryHead MessageQueue::PeekHead() {
  EntryHead head{};
  if (wrapped_ && capacity_ - head_ >= sizeof head) std::memcpy(&head, &ring_[head_], sizeof head);
  if (wrapped_ && (capacity_ - head_ < sizeof head || head.size == 0)) {
    head_ = 0;
    wrapped_ = false;
  }
  std::memcpy(&head, &ring_[head_], sizeof head);
  return head;
}

void MessageQueue::TakeHead(QueuedMessage& out) {
  const EntryHead head = PeekHead();
  const std::span<const std::uint8_t> stored(ring_.get() + head_ + sizeof head, head.payload);
  out.item = head.item;
  out.arrival = head.arrival;
  out.bytes.assign(stored.begin(), stored.end());
  out.item.message = smb2::Rebased(head.item.message, stored, out.bytes);
  head_ += head.size;
  bytes_ -= head.size;
  if (--count_ == 0) head_ = tail_ = 0, wrapped_ = false;
}

MessageQueue::Taken MessageQueue::PopDue(std::chrono::milliseconds delay, SteadyTime until, QueuedMessage& out) {
  std::unique_lock lock(mutex_);
  for (;;) {
    SteadyTime wake = until;
    if (count_ > 0) {
      const EntryHead head = PeekHead();
      const SteadyTime due = head.arrival + delay;
      if (closed_ || room_wanted_ || (tov::platform::SteadyNow() >= due && CapturePassed(head.item))) break;
      if (due < wake) wake = due;
    } else if (closed_) {
      return Taken::Finished;
    }
    if (tov::platform::SteadyNow() >= until) return Taken::TimedOut;
    has_message_.wait_until(lock, wake);
  }
  TakeHead(out);
  lock.unlock();
  has_room_.notify_one();
  return Taken::Message;
}

// Without a window every item is past; the newest item's capture time
// tells how far a saved capture has been read.
bool MessageQueue::CapturePassed(const QueuedItem& item) const {
  return !answer_window_ || !item.awaits_answer ||
         latest_us_ >= Micros(item.message.meta.time) + answer_window_->count();
}

std::size_t MessageQueue::HighWaterBytes() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

bool MessageQueue::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t MessageQueue::BytesInUse() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t MessageQueue::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t MessageQueue::Discarded() const {
  std::lock_guard lock(mutex_);
  return discarded_;
}

}  // namespace tov
