#pragma once
// The receive loop's time: a monotonic clock, its pauses and the timed waits
// of the heartbeat, behind one seam so that tests run whole schedules on a
// fake clock. The real clock's pauses and waits end at once when the
// process is asked to stop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vyr::receiver {

class LoopClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~LoopClock() = default;
  virtual Time now() const = 0;
  // Pauses for `d`; false when a stop request ended it early.
  virtual bool sleep_for(Duration d) = 0;
  // Waits on `cv` (with `lock` held) until `ready()` holds, the deadline
  // passes or a stop is requested; answers ready().
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                          const std::function<bool()>& ready) = 0;
  // Lets other threads run (the loop's yield on every 8th busy pass).
  virtual void yield() = 0;
  // Whether the process was asked to stop (its waits then end at once).
  virtual bool stopping() const { return false; }
};

class StopSignal;

// The steady clock, woken by `stop`. With a `speed` above 1 (tests only)
// its time runs that many times faster than the real one: every pause and
// wait of the loop takes that fraction of its length.
class SteadyLoopClock final : public LoopClock {
 public:
  explicit SteadyLoopClock(StopSignal& stop, unsigned speed = 1)
      : stop_(stop), speed_(speed == 0 ? 1 : speed), origin_(std::chrono::steady_clock::now()) {}
  Time now() const override { return origin_ + (std::chrono::steady_clock::now() - origin_) * speed_; }
  bool sleep_for(Duration d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Time deadline,
                  const std::function<bool()>& ready) override;
  void yield() override;
  bool stopping() const override;

 private:
  // The real instant at which this clock reads `t`.
  Time real(Time t) const { return origin_ + (t - origin_) / speed_; }
  StopSignal& stop_;
  unsigned speed_;
  Time origin_;
};

}  // namespace vyr::receiver
