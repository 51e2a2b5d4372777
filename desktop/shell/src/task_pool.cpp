/*
 * Runs submitted tasks on detached workers that are added on demand and retire after ten idle
 * seconds, and runs posted jobs one at a time on whichever thread calls run. Both queues are
 * guarded by a mutex that is released while the work runs, so a task or job may submit or post
 * more.
 */
#include "vyr/shell/task_pool.hpp"

#include <chrono>

namespace vyr::shell {
namespace {
constexpr auto kIdleKeep = std::chrono::seconds(10);
}

TaskPool::~TaskPool() {
  std::unique_lock<std::mutex> lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Workers use this object, so it must outlast them. Tasks still queued are run first, since a
  // worker looks at stopping_ only when the queue is empty.
  done_cv_.wait(lk, [&] { return workers_ == 0; });
}

void TaskPool::submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lk(mu_);
  queue_.push_back(std::move(task));
  ++pending_;
  // The new task is already in the queue: two idle workers cover two queued tasks, while a third
  // starts another thread.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  ++workers_;
  std::thread([this] { work(); }).detach();
}

std::size_t TaskPool::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pending_;
}

void TaskPool::work() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lk, kIdleKeep, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
    --pending_;
  }
  --workers_;
  done_cv_.notify_all();
}

void QueueMainThread::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  jobs_.push_back(std::move(job));
  cv_.notify_one();
}

bool QueueMainThread::on_main_thread() const {
  std::lock_guard<std::mutex> lk(mu_);
  return owner_ == std::this_thread::get_id();
}

void QueueMainThread::run() {
  std::unique_lock<std::mutex> lk(mu_);
  owner_ = std::this_thread::get_id();
  while (true) {
    cv_.wait(lk, [&] { return stopped_ || !jobs_.empty(); });
    if (stopped_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
}

void QueueMainThread::stop() {
  std::lock_guard<std::mutex> lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace vyr::shell
