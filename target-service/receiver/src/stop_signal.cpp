#include "vyr/receiver/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vyr/receiver/loop_clock.hpp"

namespace vyr::receiver {
namespace {

// The write end of the installed signal's pipe; the handler does nothing
// else (write is async-signal-safe).
std::atomic<int> signal_pipe{-1};

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

StopSignal::~StopSignal() {
  if (watcher_.joinable()) {
    signal_pipe.store(-1);
    const char byte = 0;
    (void)::write(pipe_[1], &byte, 1);
    watcher_.join();
  }
  for (int fd : pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

bool StopSignal::install_signal_handlers() {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return false;
  try {
    watcher_ = std::thread([this] {
      char byte = 0;
      for (;;) {
        const ssize_t n = ::read(pipe_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // A signal writes 1; the destructor's 0 only ends the thread.
        if (n == 1 && byte == 1) request();
        return;
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  signal_pipe.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

void StopSignal::request() {
  requested_.store(true);
  std::lock_guard lock(mu_);
  for (auto& [mu, cv] : waiters_) {
    // Under the waiter's mutex: it is either before its test of the flag or
    // inside its wait, never between the two.
    std::lock_guard waiter_lock(*mu);
    cv->notify_all();
  }
}

StopSignal::Waiter::Waiter(StopSignal& signal, std::mutex& mu, std::condition_variable& cv)
    : signal_(signal), mu_(&mu), cv_(&cv) {
  std::lock_guard lock(signal_.mu_);
  signal_.waiters_.emplace_back(mu_, cv_);
}

StopSignal::Waiter::~Waiter() {
  std::lock_guard lock(signal_.mu_);
  auto& w = signal_.waiters_;
  w.erase(std::find(w.begin(), w.end(), std::make_pair(mu_, cv_)));
}

bool SteadyLoopClock::sleep_for(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  wait_until(lock, cv, now() + d, [] { return false; });
  return !stop_.requested();
}

bool SteadyLoopClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                                 const std::function<bool()>& ready) {
  // Registered without `lock` held: request() takes the signal's mutex
  // before the waiter's, so holding them the other way round could deadlock.
  lock.unlock();
  bool result = false;
  {
    StopSignal::Waiter waiter(stop_, *lock.mutex(), cv);
    lock.lock();
    cv.wait_until(lock, real(deadline), [&] { return ready() || stop_.requested(); });
    result = ready();
    lock.unlock();
  }
  lock.lock();
  return result;
}

void SteadyLoopClock::yield() { std::this_thread::yield(); }

bool SteadyLoopClock::stopping() const { return stop_.requested(); }

}  // namespace vyr::receiver
