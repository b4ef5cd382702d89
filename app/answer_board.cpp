#include "app/answer_board.h"

#include <algorithm>

namespace tov {
namespace {

// How long a replay's reading waits for the decisions before an answer
// still wanted is given up all the same: they may themselves be waiting
// for the reading to pass their answer window.
constexpr std::chrono::milliseconds kReplayWait{50};

std::uint64_t KeyOf(const smb2::Message& m) {
  const std::uint64_t key =
      (ConnectionHash{}(ConnectionOf(m.meta)) ^ m.header.MessageId) * 0x9E3779B97F4A7C15ull ^ m.header.MessageId;
  return key == 0 ? 1 : key;
}

}  // namespace

AnswerBoard::AnswerBoard(bool replay) : replay_(replay), sets_(std::make_unique<std::array<Set, kSets>>()) {}

// The slot of the same request, else a free one, else the oldest answer's.
AnswerBoard::Slot& AnswerBoard::PlaceFor(Set& set, std::uint64_t key, std::unique_lock<std::mutex>& lock) {
  for (Slot& s : set) {
    if (s.key == key) return s;
  }
  for (;;) {
    for (Slot& s : set) {
      if (s.key == 0) return s;
    }
    Slot& oldest = *std::min_element(set.begin(), set.end(), [](const Slot& a, const Slot& b) { return a.time < b.time; });
    if (!replay_ || oldest.time < decided_) return oldest;
    if (taken_.wait_for(lock, kReplayWait) == std::cv_status::timeout) return oldest;
  }
}

void AnswerBoard::Note(const smb2::Message& response) {
  const auto answer = smb2::AnswerOf(response);
  if (!answer) return;
  const std::uint64_t key = KeyOf(response);
  std::unique_lock lock(mutex_);
  PlaceFor(SetOf(key), key, lock) = Slot{key, Micros(response.meta.time), *answer};
}

std::optional<smb2::Answer> AnswerBoard::Take(const smb2::Message& request, std::chrono::microseconds window) {
  const std::uint64_t key = KeyOf(request);
  const std::int64_t asked = Micros(request.meta.time);
  std::optional<smb2::Answer> answer;
  {
    std::lock_guard lock(mutex_);
    decided_ = std::max(decided_, asked);
    for (Slot& s : SetOf(key)) {
      if (s.key != key) continue;
      if (s.time <= asked + window.count()) answer = s.answer;
      s.key = 0;
      break;
    }
  }
  if (replay_) taken_.notify_all();
  return answer;
}

}  // namespace tov
