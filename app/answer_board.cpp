#include "app/answer_board.h"

#include <utility>

namespace tov {

AnswerBoard::AnswerBoard() : slots_(std::make_unique<std::array<Slot, kSlots>>()) {}

AnswerBoard::Slot& AnswerBoard::SlotOf(const Connection& connection, std::uint64_t message_id) {
  const std::size_t hash = ConnectionHash{}(connection) ^ static_cast<std::size_t>(message_id * 0x9E3779B97F4A7C15ull);
  return (*slots_)[hash % kSlots];
}

void AnswerBoard::Note(const smb2::Message& response) {
  const auto answer = smb2::AnswerOf(response);
  if (!answer) return;
  const Connection connection = ConnectionOf(response.meta);
  std::lock_guard lock(mutex_);
  SlotOf(connection, response.header.MessageId) = Slot{connection, response.header.MessageId, response.meta.time, answer};
}

std::optional<smb2::Answer> AnswerBoard::Take(const smb2::Message& request, std::chrono::microseconds window) {
  const Connection connection = ConnectionOf(request.meta);
  std::lock_guard lock(mutex_);
  Slot& slot = SlotOf(connection, request.header.MessageId);
  if (!slot.answer || slot.connection != connection || slot.message_id != request.header.MessageId) return std::nullopt;
  const bool in_time = Micros(slot.time) <= Micros(request.meta.time) + window.count();
  const auto answer = std::exchange(slot.answer, std::nullopt);
  return in_time ? answer : std::nullopt;
}

}  // namespace tov
