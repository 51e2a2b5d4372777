#pragma once
// Running the reads of one recovery point on several threads with an answer
// that does not depend on timing.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "open_object.hpp"
#include "vyr/repository/parallelism.hpp"

namespace vyr::repository::detail {

// The cores this process may run on (its affinity mask), at least 1.
unsigned available_cores();

// The threads that verification uses: one per core unless set.
unsigned verification_workers(const Parallelism& parallelism);

// The threads of a restore: writers decrypt and write files, one per core
// unless set; flushers force the written files of a batch to disk, each its
// own, where the whole file system is not flushed at once, and the folders
// that received them. One writer and no flusher: one file after another on
// the calling thread alone.
struct RestoreThreads {
  unsigned writers = 1;
  unsigned flushers = 0;
};
RestoreThreads restore_threads(const Parallelism& parallelism);

// The most files a restore's batch holds, from the soft limit on open
// descriptors (the process's own when none is given): three batches hold
// their files' descriptors at once, and 256 are left for everything else.
// Under the usual limit of 1,024 that is 256 files; a higher limit gives up
// to 1,024, so the file system is flushed less often; a lower one still
// gives at least 16.
std::size_t restore_batch_files(std::uint64_t open_files_limit);
std::size_t restore_batch_files();

// The memory that the chunk buffers of one verification or restore may take
// together, whatever the number of threads: more cores, or larger chunks,
// add speed up to it, never memory beyond it.
inline constexpr std::uint64_t kChunkMemoryBudget = 40ull << 20;

// What one ChunkPairScratch holds at most when no chunk of the point is
// larger than `largest_chunk`: for each of its two chunks the object file
// and the content of a compressed one, each in steps of 2 MiB (the
// buffers' step, which the kernel may back with one huge page).
std::uint64_t chunk_pair_cost(std::uint64_t largest_chunk);

// The chunk buffers of one verification or restore, shared by its threads:
// as many pairs as the budget holds (at least one, at most one a thread),
// made when first needed and reused from chunk to chunk. A thread that
// finds none free waits for one.
class ScratchPool {
 public:
  ScratchPool(unsigned threads, std::uint64_t largest_chunk);
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<ChunkPairScratch> scratch) : pool_(&pool), scratch_(std::move(scratch)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (scratch_) pool_->give_back(std::move(scratch_));
    }
    ChunkPairScratch& operator*() { return *scratch_; }

   private:
    ScratchPool* pool_;
    std::unique_ptr<ChunkPairScratch> scratch_;
  };

  // A pair of buffers for this thread's next piece of work; waits while
  // every pair is in use.
  Lease take();

  unsigned slots() const { return slots_; }

 private:
  void give_back(std::unique_ptr<ChunkPairScratch> scratch);

  const unsigned slots_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<ChunkPairScratch>> free_;
  unsigned made_ = 0;
};

// Starts `body` on `count - 1` new threads and runs it on the calling one
// too; joins them all before it returns. A thread that cannot be started is
// done without: the others share its work.
template <class Body>
void run_on_threads(unsigned count, Body&& body) {
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&body] { body(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  body();
}

// Runs `run(state, first, n)` over [0, count) on `workers` threads, each
// with a `State` of its own: every call takes the next `batch` indices from
// `first` (n of them, fewer only at the end) and answers the lowest of them
// that failed, with its error, or nothing. The whole answers the error of
// the lowest index that failed (nothing when none did). Batches are handed
// out in rising order; once index f has failed no batch above f is started,
// and every batch below it still runs: so the failure answered is the one a
// run in order would meet first, whatever the timing.
template <class State, class Error, class Run>
std::optional<Error> first_failure_in_order(std::size_t count, unsigned workers, std::size_t batch, Run&& run) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> stop{count};  // the lowest failed index so far
  std::mutex failure_mutex;
  std::optional<Error> failure;
  auto body = [&] {
    State state;
    for (;;) {
      const std::size_t first = next.fetch_add(batch, std::memory_order_relaxed);
      if (first >= stop.load(std::memory_order_acquire)) return;
      std::optional<std::pair<std::size_t, Error>> failed = run(state, first, std::min(batch, count - first));
      if (!failed) continue;
      std::lock_guard lock(failure_mutex);
      if (failed->first < stop.load(std::memory_order_relaxed)) {
        failure = std::move(failed->second);
        stop.store(failed->first, std::memory_order_release);
      }
    }
  };
  const std::size_t batches = count / batch + (count % batch != 0 ? 1 : 0);
  if (workers <= 1 || batches <= 1) {
    body();
  } else {
    run_on_threads(static_cast<unsigned>(std::min<std::size_t>(workers, batches)), body);
  }
  return failure;
}

}  // namespace vyr::repository::detail
