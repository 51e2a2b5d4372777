#pragma once
// A fake clock on which the loop's schedule runs without waiting, and a
// scripted relay port that records when each call came.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyr/receiver/receive_loop.hpp"

namespace vyr::receiver::testing {

using namespace std::chrono_literals;
using Time = LoopClock::Time;
using Duration = LoopClock::Duration;

// Time moves only when someone waits: a pause moves it at once, and a cycle
// that "takes" d lets the heartbeat's waits move it up to the cycle's end
// (they are clamped there and block until the stop message).
class FakeClock final : public LoopClock {
 public:
  Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool sleep_for(Duration d) override {
    std::lock_guard lock(mu_);
    now_ += d;
    limit_ = now_;
    sleeps_.push_back(d);
    return true;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                  const std::function<bool()>& ready) override {
    change_waiters(+1, lock.mutex(), &cv);
    for (;;) {
      if (ready()) break;
      {
        std::lock_guard clock_lock(mu_);
        if (deadline <= limit_) {
          now_ = std::max(now_, deadline);
          changed_.notify_all();
          break;
        }
        now_ = std::max(now_, limit_);
        changed_.notify_all();
      }
      cv.wait(lock);
    }
    change_waiters(-1, lock.mutex(), &cv);
    return ready();
  }
  void yield() override {
    std::lock_guard lock(mu_);
    ++yields_;
  }

  // Called on the cycle's thread: lasts `d` of fake time, moved by the
  // heartbeat's waits (or at once when `alone`, the heartbeat gone).
  void run_for(Duration d, const std::atomic<bool>& alone) {
    std::vector<std::pair<std::mutex*, std::condition_variable*>> waiting;
    {
      std::lock_guard lock(mu_);
      limit_ = now_ + d;
      waiting = waiting_;
    }
    // A waiter that found no room before the limit moved looks again; under
    // its own mutex, so it is either before its test or inside its wait.
    for (auto [mu, cv] : waiting) {
      std::lock_guard lock(*mu);
      cv->notify_all();
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return now_ >= limit_ || (alone && waiters_ == 0); });
    now_ = limit_;
  }
  // Wakes run_for to look again.
  void poke() {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  // Called with no heartbeat running.
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    limit_ = now_;
  }

  Duration since_start(Time t) const { return t - Time(); }
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  int yields() const {
    std::lock_guard lock(mu_);
    return yields_;
  }

 private:
  void change_waiters(int by, std::mutex* mu, std::condition_variable* cv) {
    std::lock_guard lock(mu_);
    waiters_ += by;
    if (by > 0) {
      waiting_.emplace_back(mu, cv);
    } else {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), std::make_pair(mu, cv)));
    }
    changed_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  Time now_{};
  Time limit_{};
  int waiters_ = 0;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiting_;
  std::vector<Duration> sleeps_;
  int yields_ = 0;
};

struct ScriptedCycle {
  Duration takes = 0s;
  std::optional<ReceiveEvidence> evidence = ReceiveEvidence{};  // none: the cycle fails
};

class ScriptedPort final : public RelayPort {
 public:
  explicit ScriptedPort(FakeClock& clock) : clock_(clock), main_(std::this_thread::get_id()) {}

  // Results of the loop's own announcements (true: accepted) and how long
  // they take; heartbeat announcements succeed unless `heartbeat_throws`.
  std::deque<bool> announce_results;
  Duration announce_takes = 0s;
  std::deque<std::size_t> offers;
  std::deque<ScriptedCycle> cycles;
  bool heartbeat_throws = false;
  bool heartbeat_fails = false;

  std::vector<Duration> loop_announcements;
  std::vector<Duration> heartbeat_announcements;
  std::vector<Duration> provisionings;
  std::vector<Duration> cycle_starts;

  TargetResult<void> announce() override {
    const bool on_main = std::this_thread::get_id() == main_;
    std::lock_guard lock(mu_);
    if (!on_main) {
      heartbeat_announcements.push_back(clock_.since_start(clock_.now()));
      if (heartbeat_throws) {
        heartbeat_gone_ = true;
        clock_.poke();
        throw std::runtime_error("heartbeat fault");
      }
      if (heartbeat_fails) return err(TargetError::service("HTTP 503"));
      return {};
    }
    loop_announcements.push_back(clock_.since_start(clock_.now()));
    clock_.advance(announce_takes);
    const bool ok = announce_results.empty() ? true : announce_results.front();
    if (!announce_results.empty()) announce_results.pop_front();
    if (!ok) return err(TargetError::service("VYR service returned HTTP 503"));
    return {};
  }
  TargetResult<std::size_t> provision_waiting_agents() override {
    provisionings.push_back(clock_.since_start(clock_.now()));
    std::size_t n = offers.empty() ? 0 : offers.front();
    if (!offers.empty()) offers.pop_front();
    return n;
  }
  TargetResult<ReceiveEvidence> receive() override {
    cycle_starts.push_back(clock_.since_start(clock_.now()));
    ScriptedCycle cycle = cycles.empty() ? ScriptedCycle{} : cycles.front();
    if (!cycles.empty()) cycles.pop_front();
    clock_.run_for(cycle.takes, heartbeat_gone_);
    if (!cycle.evidence) return err(TargetError::service("VYR service returned HTTP 500"));
    return *cycle.evidence;
  }

 private:
  FakeClock& clock_;
  std::thread::id main_;
  std::mutex mu_;
  std::atomic<bool> heartbeat_gone_{false};
};

}  // namespace vyr::receiver::testing
