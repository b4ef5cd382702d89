// The board that pairs requests with their answers: a replay read far ahead
// of its decisions loses no answer, and a live flood gives up the oldest
// answers, never the newest.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/answer_board.h"
#include "smb2/status.h"

namespace tov {

namespace {

// Two seconds; a request and its answer built from the same id carry the same time, so every pair
// in these tests falls inside this window.
constexpr std::chrono::microseconds kWindow{2'000'000};

// Builds the request or the answer for one MessageId, with port and time derived from it; for
// example, id 1234 gives port 40070 and time {1'700'000'001, 234}. Only answers carry the
// access-denied status.
tov::smb2::Message SetInfo(bool response, std::uint64_t id) {
  tov::smb2::Message m;
  m.meta.direction = response ? Direction::ServerToClient : Direction::ClientToServer;
  m.meta.client_port = static_cast<std::uint16_t>(40000 + id % 97);
  m.meta.time = {1'700'000'000 + static_cast<std::int64_t>(id / 1000), static_cast<std::int32_t>(id % 1000)};
  m.header.Command = tov::kSmb2SetInfo;
  m.header.MessageId = id;
  m.header.Status = response ? tov::smb2::kStatusAccessDenied : 0;
  return m;
}

TEST(AnswerBoard, AReplayReadFarAheadLosesNoAnswer) {
  constexpr std::uint64_t kRequests = 300'000;
  tov::AnswerBoard board(/*replay=*/true);
  std::atomic<std::uint64_t> noted{0};
  // The reader notes answers on its own thread, so it can run far ahead of the takes below.
  std::thread reading([&] {
    for (std::uint64_t i = 0; i < kRequests; ++i) {
      board.Note(SetInfo(true, i));
      noted.store(i + 1, std::memory_order_release);
    }
  });
  std::uint64_t found = 0;
  for (std::uint64_t i = 0; i < kRequests; ++i) {
    while (noted.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    found += board.Take(SetInfo(false, i), kWindow).has_value();
  }
  reading.join();
  EXPECT_EQ(found, kRequests);
}

TEST(AnswerBoard, ALiveFloodGivesUpTheOldestAnswers) {
  constexpr std::uint64_t kResponses = 300'000, kNewest = 20'000;
  tov::AnswerBoard board;
  for (std::uint64_t i = 0; i < kResponses; ++i) board.Note(SetInfo(true, i));
  std::uint64_t newest = 0;
  // Only ids 280'000 to 299'999 are checked: the newest must all survive the flood.
  for (std::uint64_t i = kResponses - kNewest; i < kResponses; ++i) {
    const auto answer = board.Take(SetInfo(false, i), kWindow);
    newest += answer.has_value() && answer->status == tov::smb2::kStatusAccessDenied;
  }
  EXPECT_EQ(newest, kNewest);
  EXPECT_FALSE(board.Take(SetInfo(false, kResponses - 1), kWindow)) << "an answer is taken once";
  EXPECT_FALSE(board.Take(SetInfo(false, 0), kWindow)) << "the oldest made room";
}

}  // namespace

}  // namespace tov
