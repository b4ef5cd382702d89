// Server answers to CREATE and SET_INFO requests, from the capture thread to
// the decision thread: a response is seen (in capture order) before its
// request is decided, since a decision waits for DecideDelayMs. Fixed in
// size, so that a flood of responses nobody asked for costs no memory: a new
// answer takes the place of the oldest of its set when the set is full.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/message.h"
#include "smb2/answer.h"

namespace tov {

class AnswerBoard {
 public:
  // `replay`: a saved capture, read faster than it is decided. There an
  // answer whose request is still to be decided is not given up for a new
  // one until the decisions have caught up a little, so that the output does
  // not depend on how far ahead the reading ran.
  explicit AnswerBoard(bool replay = false);

  // Capture side: keeps the answer a response carries, if any.
  void Note(const smb2::Message& response);
  // Decision side: the answer to this request, once; nothing when its
  // response has not been seen, or came more than `window` after it.
  std::optional<smb2::Answer> Take(const smb2::Message& request, std::chrono::microseconds window);

 private:
  struct Slot {
    std::uint64_t key = 0;  // of connection and MessageId; 0 when free
    std::int64_t time = 0;  // the response's, in microseconds
    smb2::Answer answer;
  };
  static constexpr std::size_t kWays = 8;
  static constexpr std::size_t kSets = 1u << 15;
  using Set = std::array<Slot, kWays>;

  Set& SetOf(std::uint64_t key) { return (*sets_)[key % kSets]; }
  Slot& PlaceFor(Set& set, std::uint64_t key, std::unique_lock<std::mutex>& lock);

  bool replay_;
  std::unique_ptr<std::array<Set, kSets>> sets_;
  std::mutex mutex_;
  std::condition_variable taken_;
  // Replay: the capture time of the last request decided. An answer older
  // than it can no longer be taken.
  std::int64_t decided_ = 0;
};

}  // namespace tov
