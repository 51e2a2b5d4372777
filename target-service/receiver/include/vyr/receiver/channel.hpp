#pragma once
// An unbounded channel between two threads with a timed receive on the
// loop's clock. Closing it is the sender going away.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "vyr/receiver/loop_clock.hpp"

namespace vyr::receiver {

template <class T>
class Channel {
 public:
  enum class Got { message, closed, timeout };

  void send(T value) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Takes the first message, waiting until `deadline` on `clock`; also ends
  // early (as timeout) when the clock is asked to stop.
  Got receive_until(LoopClock& clock, LoopClock::Time deadline) {
    std::unique_lock lock(mu_);
    clock.wait_until(lock, cv_, deadline, [&] { return !items_.empty() || closed_; });
    if (!items_.empty()) {
      items_.pop_front();
      return Got::message;
    }
    return closed_ ? Got::closed : Got::timeout;
  }

  // Every waiting message, without blocking.
  std::vector<T> drain() {
    std::lock_guard lock(mu_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace vyr::receiver
