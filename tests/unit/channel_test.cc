// Channels, the batch pool and named threads of the page generation pipeline.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "page_generator/channel.h"
#include "page_generator/record_chunk.h"
#include "page_generator/thread.h"

namespace {

using namespace pelk::page_generator;
using namespace std::chrono_literals;

TEST(ThreadedChannel, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(4);
  // The copy counts as a sender of its own, so resetting tx below does not end the channel. The
  // move-only item type also shows that items are moved through, not copied.
  Sender<std::unique_ptr<int>> second = tx;
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  ASSERT_TRUE(second.send(std::make_unique<int>(2)));
  tx.reset();
  // The first star opens the optional, the second the unique_ptr.
  EXPECT_EQ(**rx.receive(), 1);
  second.reset();  // the queued item is still delivered after the last sender left
  EXPECT_EQ(**rx.receive(), 2);
  EXPECT_FALSE(rx.receive().has_value());
}

TEST(ThreadedChannel, CloseEndsReceiversAfterTheQueueIsDrained) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(7));
  tx.close();
  // One of the two places is still free, so the refusal comes from close() and not from a full
  // queue.
  auto refused = tx.send(8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().item, 8);
  EXPECT_EQ(rx.receive(), 7);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(ThreadedChannel, SendBlocksWhileFullAndFailsWithTheItemOnceNoReceiverIsLeft) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  std::atomic<bool> returned = false;
  std::unique_ptr<int> handed_back;
  // The thread takes over the only sender. It writes handed_back without a lock, which is sound
  // because the test reads it only after join(); returned is read while the thread runs and so is
  // atomic.
  std::thread sender([&, tx = std::move(tx)]() mutable {
    auto sent = tx.send(std::make_unique<int>(2));
    if (!sent) handed_back = std::move(sent.error().item);
    returned = true;
  });
  // A slow start of the thread can only make the next check pass without proof, never fail
  // wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load()) << "a send into a full channel must wait";
  Receiver<std::unique_ptr<int>> second = rx;
  rx.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load()) << "one receiver is still there";
  // With the last receiver gone, the waiting send must fail and return its item; if it kept
  // waiting, join() would never finish.
  second.reset();
  sender.join();
  ASSERT_NE(handed_back, nullptr);
  EXPECT_EQ(*handed_back, 2);
}

TEST(ThreadedChannel, ReceiveWaitsForASender) {
  auto [tx, rx] = make_channel<int>(1);
  // The sender lives in the thread's closure and goes away when the thread ends, which is what
  // lets the second receive below return nullopt.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(5);
  });
  EXPECT_EQ(rx.receive(), 5);
  EXPECT_EQ(rx.receive(), std::nullopt);
  producer.join();
}

TEST(ThreadedChannel, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 20000;
  auto [tx, rx] = make_channel<int>(8);
  std::vector<std::thread> threads;
  std::vector<long long> sums(kConsumers, 0);
  std::vector<int> counts(kConsumers, 0);
  for (int c = 0; c < kConsumers; ++c) {
    // Each consumer owns a receiver and writes only its own element of sums and counts, so no lock
    // is needed; the totals are read after the joins.
    threads.emplace_back([&, c, rx = Receiver<int>(rx)]() mutable {
      std::vector<int> some;
      while (true) {
        if (c == 0) {  // one consumer takes several at a time
          some.clear();
          // Zero items means the channel has ended, as nullopt does for receive().
          if (rx.receive_some(some, 5) == 0) break;
          for (int v : some) sums[c] += v, ++counts[c];
        } else {
          auto v = rx.receive();
          if (!v) break;
          sums[c] += *v, ++counts[c];
        }
      }
    });
  }
  rx.reset();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p, tx = Sender<int>(tx)]() mutable {
      // The ranges do not overlap: producer 1 sends 20000 to 39999, and together the four send
      // every number from 0 to 79999 once.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i));
    });
  }
  // The test's own sender must go before the joins, or the consumers would wait for more items
  // forever.
  tx.reset();
  for (auto& t : threads) t.join();
  const long long n = static_cast<long long>(kProducers) * kEach;
  EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0LL), n);
  // The sum catches a lost item masked by a duplicated one, which the count alone would miss. It
  // is 80000 * 79999 / 2 = 3199960000, too large for a 32-bit int.
  EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0LL), n * (n - 1) / 2);
}

TEST(ThreadedBatchPool, StartsWithSixtyFourAndGrowsByThirtyWithoutBlocking) {
  BatchPool pool(80);
  EXPECT_EQ(pool.created(), 64u);
  std::vector<ChunkPtr> taken;
  // The 65th take finds the first 64 used up and adds 30: 94 created, 94 - 65 = 29 left. The 80
  // given to the constructor does not cap this.
  for (int i = 0; i < 65; ++i) taken.push_back(pool.take());
  EXPECT_EQ(pool.created(), 94u);
  EXPECT_EQ(pool.available(), 29u);
  std::vector<std::thread> givers;
  for (int t = 0; t < 5; ++t) {
    givers.emplace_back([&pool, &taken, t] {
      // Thread t returns the elements t, t + 5, t + 10 and so on, 13 each, so no two threads touch
      // the same pointer.
      for (std::size_t i = t; i < taken.size(); i += 5) pool.give(std::move(taken[i]));
    });
  }
  for (auto& t : givers) t.join();
  EXPECT_EQ(pool.available(), 94u);
  EXPECT_EQ(pool.created(), 94u);
}

TEST(RecordChunk, KeepsSlotsButReleasesWideRecordsWhenCleared) {
  RecordChunk chunk(2);
  chunk.next_slot().push_field("abc", false);
  chunk.commit();
  // One byte over the limit, so clear() meets a wide record as well as a small one.
  chunk.next_slot().push_field(std::string(RecordChunk::kKeepRecordBytes + 1, 'x'), true);
  chunk.commit();
  ASSERT_EQ(chunk.size(), 2u);
  EXPECT_EQ(chunk.records()[0].field(0), "abc");
  chunk.clear();
  EXPECT_TRUE(chunk.empty());
  // A slot handed out after clear() must not show fields of the earlier records.
  EXPECT_TRUE(chunk.next_slot().empty());
}

std::string current_thread_name() {
  // Linux limits thread names to 16 bytes with the terminator; the zeroed buffer gives an empty
  // name if the call fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadedNamedThread, NamesTheThreadAndReturnsItsResult) {
  // The function asks for the name from inside the new thread, so the name has to be set before it
  // runs.
  auto thread = NamedThread<std::string>::spawn("worker_12", [] { return current_thread_name(); });
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->join(), "worker_12");
}

TEST(ThreadedNamedThread, AnExceptionBecomesAFailureNamingTheThread) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  // Escaping from a plain std::thread, the exception would end the process; here join() hands it
  // back as text.
  auto thread = NamedThread<int>::spawn("worker_3", []() -> int { throw std::bad_alloc(); });
  ASSERT_TRUE(thread);
  auto result = thread->join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Thread worker_3 ended abnormally: std::bad_alloc");
}

}  // namespace
