// The capture-to-decision queue: order, wrap-around, drops when full, the
// decision delay and the drain at the end.
#include <gtest/gtest.h>

#include <thread>

#include "app/message_queue.h"
#include "smb2/message.h"

namespace tov {

namespace {

using namespace std::chrono_literals;
using tov::MessageQueue;
using Clock = std::chrono::steady_clock;

tov::QueuedItem ItemOf(std::uint32_t tag) {
  tov::QueuedItem item;
  item.message.meta.message_len = tag;
  return item;
}

std::vector<std::uint8_t> Filled(std::size_t n, std::uint32_t tag) {
  return std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(tag));
}

// Pops whatever is due now, in order, as (tag, size) pairs.
std::vector<std::pair<std::uint32_t, std::size_t>> Drain(MessageQueue& q) {
  std::vector<std::pair<std::uint32_t, std::size_t>> got;
  tov::QueuedMessage m;
  while (q.PopDue(0ms, Clock::now(), m) == MessageQueue::Taken::Message) {
    for (std::uint8_t b : m.bytes) EXPECT_EQ(b, static_cast<std::uint8_t>(m.item.message.meta.message_len));
    got.emplace_back(m.item.message.meta.message_len, m.bytes.size());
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
      ASSERT_TRUE(q.Push(ItemOf(pushed), Filled(n, pushed), Clock::now(), false)) << pushed;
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
// start early, in order, so that it does not touch its whole capacity; and
// a burst after that still finds half the capacity.
TEST(MessageQueueTest, SmallBacklogTouchesHalfTheRingABurstStillFindsHalf) {
  constexpr std::size_t kCapacity = 16u << 20;
  MessageQueue q(kCapacity);
  std::uint32_t pushed = 0, popped = 0;
  tov::QueuedMessage m;
  for (int i = 0; i < 40000; ++i) {
    ASSERT_TRUE(q.Push(ItemOf(pushed), Filled(1000, pushed), Clock::now(), false));
    ++pushed;
    if (pushed > 100) {  // about 100 KB always waiting
      ASSERT_EQ(q.PopDue(0ms, Clock::now(), m), MessageQueue::Taken::Message);
      ASSERT_EQ(m.item.message.meta.message_len, popped++);
    }
  }
  EXPECT_LE(q.HighWaterBytes(), kCapacity / 2 + 4096) << "of " << kCapacity;
  EXPECT_GT(q.HighWaterBytes(), kCapacity / 4) << "it went round at least once";
  // Nothing is taken for a while: just under half the capacity is held.
  const std::uint32_t burst = static_cast<std::uint32_t>(kCapacity / 2 / 1300);
  for (std::uint32_t i = 0; i < burst; ++i) {
    ASSERT_TRUE(q.Push(ItemOf(pushed), Filled(1000, pushed), Clock::now(), false)) << i << " of " << burst;
    ++pushed;
  }
  EXPECT_EQ(q.Dropped(), 0u);
  EXPECT_EQ(Drain(q).size(), pushed - popped);
}

TEST(MessageQueueTest, FullQueueDropsAndCountsWithoutBlocking) {
  MessageQueue q(4096);
  int accepted = 0;
  for (std::uint32_t i = 0; i < 50; ++i) accepted += q.Push(ItemOf(i), Filled(500, i), Clock::now(), false);
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 50);
  EXPECT_EQ(q.Dropped(), 50u - accepted);
  const auto got = Drain(q);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(accepted));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].first, i) << "the oldest are kept";
  // Room again once the decision side has taken them.
  EXPECT_TRUE(q.Push(ItemOf(99), Filled(500, 99), Clock::now(), false));
}

TEST(MessageQueueTest, WaitingPushLosesNothing) {
  MessageQueue q(2048);
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < 300; ++i) q.Push(ItemOf(i), Filled(100 + i % 400, i), Clock::now(), true);
    q.Close();
  });
  std::uint32_t next = 0;
  tov::QueuedMessage m;
  for (;;) {
    const auto taken = q.PopDue(0ms, Clock::now() + 5s, m);
    if (taken == MessageQueue::Taken::Finished) break;
    ASSERT_EQ(taken, MessageQueue::Taken::Message);
    EXPECT_EQ(m.item.message.meta.message_len, next++);
  }
  producer.join();
  EXPECT_EQ(next, 300u);
  EXPECT_EQ(q.Dropped(), 0u);
}

TEST(MessageQueueTest, MessagesWaitForTheirDelayUnlessTheQueueIsClosed) {
  MessageQueue q(4096);
  const auto start = Clock::now();
  ASSERT_TRUE(q.Push(ItemOf(1), Filled(10, 1), start, false));
  tov::QueuedMessage m;
  EXPECT_EQ(q.PopDue(10s, Clock::now() + 20ms, m), MessageQueue::Taken::TimedOut) << "not due for 10 s";
  EXPECT_EQ(q.PopDue(30ms, Clock::now() + 5s, m), MessageQueue::Taken::Message);
  EXPECT_GE(Clock::now() - start, 30ms);

  ASSERT_TRUE(q.Push(ItemOf(2), Filled(10, 2), Clock::now(), false));
  q.Close();
  EXPECT_EQ(q.PopDue(10s, Clock::now() + 5s, m), MessageQueue::Taken::Message) << "closing makes it due at once";
  EXPECT_EQ(m.item.message.meta.message_len, 2u);
  EXPECT_EQ(q.PopDue(10s, Clock::now() + 5s, m), MessageQueue::Taken::Finished);
}

// A decoded message's texts point into its bytes: the popped item's into
// the popped bytes, whatever the ring did with them in between.
TEST(MessageQueueTest, TextsMoveWithTheirBytes) {
  MessageQueue q(4096);
  for (std::uint32_t i = 0; i < 20; ++i) {
    std::vector<std::uint8_t> bytes = Filled(80 + 150 * (i % 5), i);
    bytes[70] = 'a';
    tov::QueuedItem item = ItemOf(i);
    item.message.body = tov::smb2::CreateRequest{std::span<const std::uint8_t>(bytes).subspan(70, 2)};
    ASSERT_TRUE(q.Push(item, bytes, Clock::now(), false));
    bytes.assign(bytes.size(), 0xEE);  // the queue must not read the caller's bytes again
    tov::QueuedMessage m;
    ASSERT_EQ(q.PopDue(0ms, Clock::now(), m), MessageQueue::Taken::Message);
    const auto& name = std::get<tov::smb2::CreateRequest>(m.item.message.body).name;
    ASSERT_EQ(name.size(), 2u);
    EXPECT_EQ(name.data(), m.bytes.data() + 70);
    EXPECT_EQ(name[0], 'a');
  }
}

}  // namespace

}  // namespace tov
