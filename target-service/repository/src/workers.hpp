#pragma once
// Running the reads of one recovery point on several threads with an answer
// that does not depend on timing.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vyr/repository/parallelism.hpp"

namespace vyr::repository::detail {

// The cores this process may run on (its affinity mask), at least 1.
unsigned available_cores();

// The threads that verification uses: one per core unless set.
unsigned verification_workers(const Parallelism& parallelism);

// The threads of a restore: writers decrypt and write files, one per core
// unless set; flushers force the written files of a batch to disk, each its
// own, where the whole file system is not flushed at once. One writer and
// no flusher: one file after another on the calling thread alone.
struct RestoreThreads {
  unsigned writers = 1;
  unsigned flushers = 0;
};
RestoreThreads restore_threads(const Parallelism& parallelism);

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
