// The capture-to-decision queue: order, wrap-around, drops when full, the
// decision delay and the drain at the end.
#include <gtest/gtest.h>

#include <thread>

#include "capture/message_queue.h"

namespace {

using namespace std::chrono_literals;
using tov::MessageQueue;
using Clock = std::chrono::steady_clock;

tov::Smb2Message MessageOf(const std::vector<std::uint8_t>& bytes, std::uint32_t tag) {
  tov::MessageMeta meta;
  meta.message_len = tag;
  return {meta, bytes};
}

std::vector<std::uint8_t> Filled(std::size_t n, std::uint32_t tag) {
  return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(tag));
}

// Pops whatever is due now, in order, as (tag, size) pairs.
std::vector<std::pair<std::uint32_t, std::size_t>> Drain(MessageQueue& q) {
  std::vector<std::pair<std::uint32_t, std::size_t>> got;
  tov::QueuedMessage m;
  while (q.PopDue(0ms, Clock::now(), m) == MessageQueue::Taken::Message) {
    for (std::uint8_t b : m.bytes) EXPECT_EQ(b, static_cast<std::uint8_t>(m.meta.message_len));
    got.emplace_back(m.meta.message_len, m.bytes.size());
  }
  return got;
}

TEST(MessageQueueTest, KeepsOrderAndBytesAcrossManyWrapArounds) {
  MessageQueue q(4096);
  std::uint32_t pushed = 0, popped = 0;
  // Sizes chosen so that entries never line up with the ring's end.
  const std::size_t sizes[] = {0, 1, 77, 300, 999, 13, 1500};
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::size_t n = sizes[(pushed * 3 + round) % std::size(sizes)];
      ASSERT_TRUE(q.Push(MessageOf(Filled(n, pushed), pushed), Clock::now(), false)) << pushed;
      ++pushed;
    }
    for (const auto& [tag, size] : Drain(q)) {
      EXPECT_EQ(tag, popped++);
      (void)size;
    }
  }
  EXPECT_EQ(popped, pushed);
  EXPECT_EQ(q.Dropped(), 0u);
}

// A queue that is never empty but holds little goes back to the ring's
// start early, in order, so that it does not touch its whole capacity.
TEST(MessageQueueTest, SmallBacklogStaysAtTheRingsStart) {
  MessageQueue q(64u << 20);
  std::uint32_t pushed = 0, popped = 0;
  tov::QueuedMessage m;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(q.Push(MessageOf(Filled(1000, pushed), pushed), Clock::now(), false));
    ++pushed;
    if (pushed > 100) {  // about 100 KB always waiting
      ASSERT_EQ(q.PopDue(0ms, Clock::now(), m), MessageQueue::Taken::Message);
      ASSERT_EQ(m.meta.message_len, popped++);
    }
  }
  EXPECT_LT(q.HighWaterBytes(), 4u << 20) << "of 64 MiB";
  EXPECT_EQ(Drain(q).size(), pushed - popped);
}

TEST(MessageQueueTest, FullQueueDropsAndCountsWithoutBlocking) {
  MessageQueue q(4096);
  int accepted = 0;
  for (std::uint32_t i = 0; i < 50; ++i) accepted += q.Push(MessageOf(Filled(500, i), i), Clock::now(), false);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 50);
  EXPECT_EQ(q.Dropped(), 50u - accepted);
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(accepted));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, i) << "the oldest are kept";
  // Room again once the decision side has taken them.
  EXPECT_TRUE(q.Push(MessageOf(Filled(500, 99), 99), Clock::now(), false));
}

TEST(MessageQueueTest, WaitingPushLosesNothing) {
  MessageQueue q(2048);
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < 300; ++i) q.Push(MessageOf(Filled(100 + i % 400, i), i), Clock::now(), true);
    q.Close();
  });
  std::uint32_t next = 0;
  tov::QueuedMessage m;
  for (;;) {
    const auto taken = q.PopDue(0ms, Clock::now() + 5s, m);
    if (taken == MessageQueue::Taken::Finished) break;
    ASSERT_EQ(taken, MessageQueue::Taken::Message);
    EXPECT_EQ(m.meta.message_len, next++);
  }
  producer.join();
  EXPECT_EQ(next, 300u);
  EXPECT_EQ(q.Dropped(), 0u);
}

TEST(MessageQueueTest, MessagesWaitForTheirDelayUnlessTheQueueIsClosed) {
  MessageQueue q(4096);
  const auto start = Clock::now();
  ASSERT_TRUE(q.Push(MessageOf(Filled(10, 1), 1), start, false));
  tov::QueuedMessage m;
  EXPECT_EQ(q.PopDue(10s, Clock::now() + 20ms, m), MessageQueue::Taken::TimedOut) << "not due for 10 s";
  EXPECT_EQ(q.PopDue(30ms, Clock::now() + 5s, m), MessageQueue::Taken::Message);
  EXPECT_GE(Clock::now() - start, 30ms);

  ASSERT_TRUE(q.Push(MessageOf(Filled(10, 2), 2), Clock::now(), false));
  q.Close();
  EXPECT_EQ(q.PopDue(10s, Clock::now() + 5s, m), MessageQueue::Taken::Message) << "closing makes it due at once";
  EXPECT_EQ(m.meta.message_len, 2u);
  EXPECT_EQ(q.PopDue(10s, Clock::now() + 5s, m), MessageQueue::Taken::Finished);
}

}  // namespace
