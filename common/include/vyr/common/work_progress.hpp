#pragma once
// A process-wide count of work done: body bytes of successful answers
// received, objects stored, chunks read back in a verification. It only
// grows; a reader compares two readings to tell a busy process from a stuck
// one, whatever the work is and on whichever thread it runs.
#include <atomic>
#include <cstdint>

namespace vyr::work_progress {

namespace detail {
inline std::atomic<std::uint64_t> done{0};
}

inline void advance(std::uint64_t amount = 1) noexcept { detail::done.fetch_add(amount, std::memory_order_relaxed); }
inline std::uint64_t total() noexcept { return detail::done.load(std::memory_order_relaxed); }

}  // namespace vyr::work_progress
