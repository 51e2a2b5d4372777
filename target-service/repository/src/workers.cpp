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

unsigned restore_workers(const Parallelism& parallelism) {
  // Four files in flight hide the wait for each one's flush on one core;
  // more cores each get a file of their own.
  return parallelism.workers != 0 ? parallelism.workers : std::max(4u, available_cores());
}

}  // namespace vyr::repository::detail
