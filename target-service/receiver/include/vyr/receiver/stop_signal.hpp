#pragma once
// A request to stop the receive loop: raised by SIGTERM or SIGINT (the
// handler only writes to a pipe) or by a call, and seen by the loop between
// its steps. Waiters registered with it are woken at once.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vyr::receiver {

class StopSignal {
 public:
  StopSignal() = default;
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Installs the SIGTERM and SIGINT handlers for this object (at most one
  // per process) and starts the thread that turns a signal into request().
  // False when the pipe or the thread cannot be made.
  bool install_signal_handlers();

  void request();
  bool requested() const { return requested_.load(); }
  // The flag that the receive cycle tests between its records.
  const std::atomic<bool>& flag() const { return requested_; }

  // While a Waiter lives, request() notifies its condition variable under
  // its mutex, so a wait that tests requested() cannot miss the request.
  class Waiter {
   public:
    Waiter(StopSignal& signal, std::mutex& mu, std::condition_variable& cv);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   private:
    StopSignal& signal_;
    std::mutex* mu_;
    std::condition_variable* cv_;
  };

 private:
  std::atomic<bool> requested_{false};
  std::mutex mu_;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace vyr::receiver
