#pragma once
// Where command bodies run.
//
// TaskPool: each submitted task runs on a worker of its own at once. Bodies
// block their thread while they wait for the operation lock or the engine, so
// a fixed number of workers could leave a cancellation waiting behind the
// waiters it should release; the pool grows instead, and idle workers are
// kept for reuse a little while.
// MainThread: the one thread of the host's event loop, where direct commands,
// the set-up hook and the menu handler run.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vyr::shell {

class TaskPool {
 public:
  TaskPool() = default;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Waits for the running tasks and ends the workers.
  ~TaskPool();

  void submit(std::function<void()> task);
  // Tasks submitted and not yet finished.
  std::size_t pending() const;

 private:
  void work();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
};

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Runs `job` on the main thread, after what was posted before.
  virtual void post(std::function<void()> job) = 0;
  virtual bool on_main_thread() const = 0;
};

// A main thread made of a queue: run() serves it on the calling thread until
// stop(). Hosts without a toolkit loop (the test host, the headless build) use it.
class QueueMainThread final : public MainThread {
 public:
  void post(std::function<void()> job) override;
  bool on_main_thread() const override;
  void run();
  void stop();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread::id owner_;
};

}  // namespace vyr::shell
