#include "workers.hpp"

#include <sched.h>

#include <algorithm>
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

RestoreThreads restore_threads(const Parallelism& parallelism) {
  // A cap of one thread writes one file after another. Otherwise the files
  // of a batch are forced to disk sixteen at a time, so that the file
  // system commits many of them together rather than one after another.
  const unsigned writers = parallelism.workers != 0 ? parallelism.workers : available_cores();
  if (parallelism.workers == 1) return {1, 0};
  return {writers, 16};
}

}  // namespace vyr::repository::detail
