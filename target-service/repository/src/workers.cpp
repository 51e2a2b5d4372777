#include "workers.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

#include "vyr/repository/constants.hpp"
#include <thread>

namespace vyr::repository::detail {

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned verification_workers(const Parallelism& parallelism) {
  return parallelism.workers != 0 ? parallelism.workers : available_cores();
}

std::uint64_t chunk_pair_cost(std::uint64_t largest_chunk) {
  constexpr std::uint64_t kStep = 2ull << 20;
  auto steps = [](std::uint64_t n) { return (n + kStep - 1) / kStep * kStep; };
  // An object file is its header, its ciphertext (no longer than the
  // content it holds, plus a compressed stream's small overhead) and its tag.
  const std::uint64_t file = largest_chunk + largest_chunk / 64 + constants::kObjectHeaderSize + constants::kTagSize + 4096;
  return 2 * (steps(file) + steps(std::max<std::uint64_t>(largest_chunk, 1)));
}

ScratchPool::ScratchPool(unsigned threads, std::uint64_t largest_chunk)
    : slots_(static_cast<unsigned>(std::clamp<std::uint64_t>(kChunkMemoryBudget / chunk_pair_cost(largest_chunk), 1,
                                                             std::max(1u, threads)))) {}

ScratchPool::Lease ScratchPool::take() {
  std::unique_lock lock(mutex_);
  if (free_.empty() && made_ < slots_) {
    ++made_;
    lock.unlock();
    try {
      return Lease(*this, std::make_unique<ChunkPairScratch>());
    } catch (...) {
      lock.lock();
      --made_;
      throw;
    }
  }
  returned_.wait(lock, [&] { return !free_.empty(); });
  std::unique_ptr<ChunkPairScratch> scratch = std::move(free_.back());
  free_.pop_back();
  return Lease(*this, std::move(scratch));
}

void ScratchPool::give_back(std::unique_ptr<ChunkPairScratch> scratch) {
  {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(scratch));
  }
  returned_.notify_one();
}

std::size_t restore_batch_files(std::uint64_t open_files_limit) {
  constexpr std::uint64_t kKept = 256;
  const std::uint64_t room = open_files_limit > kKept ? (open_files_limit - kKept) / 3 : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, 16, 1024));
}

std::size_t restore_batch_files() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return restore_batch_files(1024);
  return restore_batch_files(limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur);
}

RestoreThreads restore_threads(const Parallelism& parallelism) {
  // A cap of one thread writes one file after another. Otherwise the files
  // of a batch (where each is flushed itself) and its folders are forced to
  // disk sixteen at a time, so that the file system commits many of them
  // together rather than one after another.
  const unsigned writers = parallelism.workers != 0 ? parallelism.workers : available_cores();
  if (parallelism.workers == 1) return {1, 0};
  return {writers, 16};
}

}  // namespace vyr::repository::detail
