#pragma once
// A process-wide count of work done: body bytes of successful answers
// received by a thread at work, objects stored, chunks read back in a
// verification. It only grows; a reader compares two readings to tell a
// busy process from a stuck one, whatever the work is and on whichever
// thread it runs.
#include <atomic>
#include <cstdint>

namespace vyr::work_progress {

namespace detail {
inline std::atomic<std::uint64_t> done{0};
inline thread_local bool receiving_counts = false;
}  // namespace detail

inline void advance(std::uint64_t amount = 1) noexcept { detail::done.fetch_add(amount, std::memory_order_relaxed); }
inline std::uint64_t total() noexcept { return detail::done.load(std::memory_order_relaxed); }

// Bytes received count only on a thread inside this scope: a cycle's bytes
// are work, while the answers to a heartbeat's announcements, which come
// whether or not the cycle moves, must not make a stuck cycle look busy.
class ReceivingScope {
 public:
  ReceivingScope() noexcept : outer_(detail::receiving_counts) { detail::receiving_counts = true; }
  ~ReceivingScope() { detail::receiving_counts = outer_; }
  ReceivingScope(const ReceivingScope&) = delete;
  ReceivingScope& operator=(const ReceivingScope&) = delete;

 private:
  bool outer_;
};

inline void received(std::uint64_t bytes) noexcept {
  if (detail::receiving_counts) advance(bytes);
}

}  // namespace vyr::work_progress
