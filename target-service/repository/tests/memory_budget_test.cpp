// The chunk buffers that verification and restore threads share: sized from
// a fixed budget, not from the thread count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "workers.hpp"

namespace vyr::repository::detail {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

TEST(VerificationMemoryTest, PairsComeFromTheBudgetNotTheThreads) {
  struct Case {
    unsigned threads;
    std::uint64_t largest_chunk;
    unsigned slots;
  };
  const Case cases[] = {
      {8, 4 * kMiB, 2},   // the largest chunks the format allows
      {64, 4 * kMiB, 2},  // more cores add no memory
      {8, 1 * kMiB, 5},
      {8, 100, 5},  // small files still take whole steps of the buffers
      {8, 0, 5},    // a point of empty files
      {2, 1 * kMiB, 2},
      {1, 4 * kMiB, 1},
      {0, 4 * kMiB, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, largest chunk " << c.largest_chunk);
    ScratchPool pool(c.threads, c.largest_chunk);
    EXPECT_EQ(pool.slots(), c.slots);
    EXPECT_LE(pool.slots() * chunk_pair_cost(c.largest_chunk), kChunkMemoryBudget);
  }
}

TEST(VerificationMemoryTest, ThreadsWaitForAPairAndReuseIt) {
  ScratchPool pool(8, 4 * kMiB);
  ASSERT_EQ(pool.slots(), 2u);
  std::atomic<unsigned> held{0};
  std::atomic<unsigned> most{0};
  std::mutex seen_mutex;
  std::set<const ChunkPairScratch*> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool.take();
        const unsigned now = ++held;
        unsigned before = most.load();
        while (now > before && !most.compare_exchange_weak(before, now)) {
        }
        {
          std::lock_guard lock(seen_mutex);
          seen.insert(&*lease);
        }
        std::this_thread::yield();
        --held;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 2u);
  EXPECT_LE(seen.size(), 2u);
}

}  // namespace
}  // namespace vyr::repository::detail
