// Server answers to CREATE and SET_INFO requests, from the capture thread to
// the decision thread: a response is seen (in capture order) before its
// request is decided, since a decision waits for DecideDelayMs. Fixed in
// size, so that a flood of responses nobody asked for costs no memory:
// the newest answer takes the place of an older one of the same slot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/message.h"
#include "smb2/answer.h"

namespace tov {

class AnswerBoard {
 public:
  AnswerBoard();

  // Capture side: keeps the answer a response carries, if any.
  void Note(const smb2::Message& response);
  // Decision side: the answer to this request, once; nothing when its
  // response has not been seen, or came more than `window` after it.
  std::optional<smb2::Answer> Take(const smb2::Message& request, std::chrono::microseconds window);

 private:
  struct Slot {
    Connection connection;
    std::uint64_t message_id = 0;
    CaptureTime time;  // the response's
    std::optional<smb2::Answer> answer;
  };
  static constexpr std::size_t kSlots = 1u << 16;

  Slot& SlotOf(const Connection& connection, std::uint64_t message_id);

  std::unique_ptr<std::array<Slot, kSlots>> slots_;
  std::mutex mutex_;
};

}  // namespace tov
