// The hand-over from the capture thread to the decision thread: messages in
// capture order, held in one ring of bytes sized once at start, so that a
// busy server costs no allocation and a full queue never stalls the capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture/message.h"
#include "smb2/message.h"
#include "platform/clock.h"

namespace tov {

using SteadyTime = platform::SteadyTime;

// What the capture thread hands to the decision thread, in capture order: a
// decoded message, or the end of the connection named by its meta.
struct QueuedItem {
  smb2::Message message;
  std::optional<ConnectionEndReason> connection_end;
  // Set for a request of a session whose sign-in the capture saw succeed:
  // when that sign-in asked the server's session view for a refresh. The
  // decision waits for a refresh started then or later, a little past its
  // due time at most, so that the server's own view of the session wins.
  std::optional<SteadyTime> await_refresh_from;
  // A request whose decision reads the server's answer to it.
  bool awaits_answer = false;
};

// An item taken from the queue, owning the bytes its message's texts point
// into (the buffer is reused from one item to the next).
struct QueuedMessage {
  QueuedItem item;
  SteadyTime arrival;
  std::vector<std::uint8_t> bytes;
};

class MessageQueue {
 public:
  // `answer_window`: a saved capture's requests that await an answer are
  // due only once the capture has gone that far past them (in capture
  // time), so that a replay pairs them as a live run would. Live, the
  // decision delay gives the answer its time.
  explicit MessageQueue(std::size_t capacity_bytes,
                        std::optional<std::chrono::milliseconds> answer_window = std::nullopt);

  // Capture side. Without room the message is dropped and counted, unless
  // `wait_for_room` (a saved capture, which has no kernel buffer to overflow
  // and must not lose what it replays). False when it was dropped.
  // `bytes`: the message's, which its texts point into.
  bool Push(const QueuedItem& item, std::span<const std::uint8_t> bytes, SteadyTime arrival, bool wait_for_room);
  // No message follows: every queued one becomes due at once.
  void Close();
  // No message follows and none queued is decided: a replay stopped by its
  // user ends without working through what it had read ahead. What was
  // queued, and what is pushed from now on, is counted as discarded.
  void Discard();

  enum class Taken { Message, TimedOut, Finished };
  // Decision side: waits until the oldest message has been queued for
  // `delay` (or the queue is closed), but not past `until`. Finished once the
  // queue is closed and empty.
  Taken PopDue(std::chrono::milliseconds delay, SteadyTime until, QueuedMessage& out);

  // Whether Close was called: what is queued is decided at once.
  bool Closed() const;

  std::uint64_t Dropped() const;
  std::uint64_t Discarded() const;
  // The bytes the queued messages take in the ring now.
  std::size_t BytesInUse() const;
  // The furthest into the ring any message was written: what it touched.
  std::size_t HighWaterBytes() const;

 private:
  struct EntryHead;
  std::size_t EntrySize(std::size_t payload) const;
  bool HasRoomFor(std::size_t entry) const;
  EntryHead PeekHead();
  void TakeHead(QueuedMessage& out);
  bool CapturePassed(const QueuedItem& item) const;

  const std::size_t capacity_;
  const std::optional<std::chrono::microseconds> answer_window_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::size_t head_ = 0;   // oldest entry
  std::size_t tail_ = 0;   // where the next entry goes
  std::size_t count_ = 0;  // entries
  std::size_t bytes_ = 0;  // their sizes, heads included
  bool wrapped_ = false;  // the tail went on at the ring's start, behind the head
  bool closed_ = false;
  bool discarding_ = false;
  bool room_wanted_ = false;  // a push waits for room: the head must go
  std::int64_t latest_us_ = 0;  // capture time of the newest item
  std::uint64_t dropped_ = 0;
  std::uint64_t discarded_ = 0;
  std::size_t high_water_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable has_message_;
  std::condition_variable has_room_;
};

}  // namespace tov
