/*
 * Drives the receiver's work at the relay: announce presence, provision waiting agents, then
 * receive, with a second thread that keeps announcing while a long receive runs. The loop repeats
 * these passes until a stop is requested, while the single run does them once and fails on the
 * first error. Both reach the relay through a port that forwards to the runtime, which also
 * records finished cycles in the readiness file. Heartbeat times travel back to the loop over a
 * channel, so that presence is not announced again too soon. The stop signal must outlive the
 * runtime, port and clock that refer to it.
 */
#include "vyr/receiver/receive_loop.hpp"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <exception>
#include <system_error>
#include <thread>

#include "vyr/client/constants.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/common/work_progress.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/state/readiness.hpp"

namespace vyr::receiver {
namespace {

namespace fs = std::filesystem;
using Time = LoopClock::Time;
using Duration = LoopClock::Duration;

// 15 s less the time since `last`, or nothing left.
Duration first_heartbeat_delay(LoopClock& clock, std::optional<Time> last) {
  // With no earlier announcement the first beat is due at once.
  if (!last) return Duration::zero();
  const Duration since = clock.now() - *last;
  // With a 15 s period, an announcement 4 s ago leaves 11 s; one 20 s ago gives zero rather than a
  // negative delay.
  return since >= kHeartbeatPeriod ? Duration::zero() : Duration(kHeartbeatPeriod) - since;
}

bool due(std::optional<Time> last, Time pass, std::chrono::seconds interval) {
  // Measured from the start of the pass, so both of a pass's checks use the same instant however
  // long the first call took.
  return !last || pass - *last >= interval;
}

bool busy(const ReceiveEvidence& e, std::size_t key_offers) {
  // Deferred points are no work: they wait for a later cycle unchanged.
  return key_offers != 0 || e.ciphertext_objects_received != 0 || e.rejected_ciphertext_objects != 0 ||
         e.protected_recovery_points != 0 || e.empty_recovery_points != 0 || e.rejected_recovery_points != 0;
}

void heartbeat(RelayPort& port, LoopClock& clock, Console& console, Duration first_delay, Channel<bool>& stop,
               Channel<Time>& presence) {
  // The stop channel doubles as the timer: a timeout means a beat is due, and a received value
  // ends the loop. The clock's waits also end early on a stop request, so stopping() is tested as
  // well, lest that be taken for a due beat.
  Time deadline = clock.now() + first_delay;
  while (stop.receive_until(clock, deadline) == Channel<bool>::Got::timeout && !clock.stopping()) {
    const Time started = clock.now();
    // Sent before the announcement, so that a failed one still counts towards the caller's next
    // presence time.
    presence.send(started);
    if (auto announced = port.announce(); !announced) {
      console.err("VYR Target receive heartbeat failed: " + announced.error().message());
    }
    // Counted from the end of the call, so a slow announcement delays the next beat instead of
    // causing several in a row.
    deadline = clock.now() + kHeartbeatPeriod;
  }
}

// While alive, renews the readiness record every `period` when work was
// done since its last write; stops at once when dropped.
class RenewalTicker {
 public:
  RenewalTicker(state::ReadinessWriter& writer, std::chrono::milliseconds period) : writer_(writer), period_(period) {
    try {
      thread_ = std::thread([this] { tick(); });
    } catch (const std::system_error&) {
      // Without it a long cycle may read as stale, never as wrong.
    }
  }
  ~RenewalTicker() {
    {
      // The flag is set under the mutex, so tick() cannot test it as false and then miss the
      // notification before it starts to wait.
      std::lock_guard hold(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
    // Not joinable when the thread could not be started. Otherwise this waits for a renewal
    // already under way.
    if (thread_.joinable()) thread_.join();
  }
  RenewalTicker(const RenewalTicker&) = delete;
  RenewalTicker& operator=(const RenewalTicker&) = delete;

 private:
  void tick() {
    std::unique_lock hold(mutex_);
    // wait_for returns the predicate's value: false after a full period, which leads to a renewal,
    // and true once stopped, which ends the thread.
    while (!wake_.wait_for(hold, period_, [this] { return stopped_; })) {
      // Released during the write so that the destructor can set the flag meanwhile; the next wait
      // then sees it at once.
      hold.unlock();
      // A failed renewal is tried again at the next tick; the record only
      // ages meanwhile.
      (void)writer_.renew_if_progressing();
      hold.lock();
    }
  }

  state::ReadinessWriter& writer_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

// ---- Runtime

TargetRuntime::TargetRuntime(fs::path config_path, client::TargetClient client, client::TargetConfig config)
    : config_path_(std::move(config_path)),
      client_(std::move(client)),
      config_(std::move(config)),
      readiness_(std::make_unique<state::ReadinessWriter>(config_path_.parent_path() / "readiness.json",
                                                          std::string(client::kTargetVersion))) {}

// Run before the first cycle of a process. The readiness folder is cleaned first, so that happens
// even when the repository cannot be opened.
void TargetRuntime::remove_leftovers() const {
  state::readiness::remove_orphaned_temporaries(config_path_.parent_path());
  // A root that is missing (a drive not mounted) is not made here.
  auto repository = repository::TargetRepository::open_existing(config_.repository_path);
  if (!repository) return;
  repository->remove_unowned_partials();
  client::remove_abandoned_staging(*repository);
}

TargetResult<TargetRuntime> TargetRuntime::load(const Arguments& args, const client::ClientOptions& options) {
  auto paths = state_paths(args);
  if (!paths) return err(std::move(paths).error());
  auto loaded = client_config(args, options);
  if (!loaded) return err(std::move(loaded).error());
  return TargetRuntime(paths->config, std::move(loaded->client), std::move(loaded->config));
}

// Three outcomes: an error, an empty optional for a cycle that was stopped, or the evidence of a
// finished cycle.
TargetResult<std::optional<ReceiveEvidence>> TargetRuntime::receive(const client::TargetSecretStore& secrets,
                                                                     const std::atomic<bool>& stop) const {
  // The retry pauses end early on a stop too: with every request then
  // refused at once, the cycle ends within a fifth of a second.
  const client::Sleeper sleep = [&stop](std::chrono::milliseconds pause) {
    // Sleeps in slices of at most 50 ms. A 120 ms pause becomes 50, 50 and 20; a stop 120 ms into
    // a 1 s pause is noticed at about 150 ms.
    const auto end = std::chrono::steady_clock::now() + pause;
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), end - std::chrono::steady_clock::now()));
    }
  };
  // The lambda bounds the ticker's life: its thread is joined before the readiness writer is used
  // below, so no renewal can overlap the cycle's record.
  auto evidence = [&] {
    RenewalTicker renewing(*readiness_, renewal_period_);
    const work_progress::ReceivingScope receiving;
    return client_.receive_until_stopped(config_, secrets, stop, sleep);
  }();
  // Only an error gets here; a stopped cycle neither forgets nor records anything.
  if (!evidence) readiness_->forget_cycle();
  if (!evidence || !*evidence) return evidence;
  const ReceiveEvidence& e = **evidence;
  if (auto saved = readiness_->record_cycle(e.ciphertext_objects_received, e.protected_recovery_points,
                                            e.empty_recovery_points, e.deferred_recovery_points,
                                            e.rejected_ciphertext_objects, e.rejected_recovery_points);
      !saved) {
    // A cycle whose record cannot be saved is returned as failed, although its objects were
    // already received.
    return err(std::move(saved).error());
  }
  return evidence;
}

TargetResult<void> RuntimePort::announce() { return runtime_.client().announce(runtime_.config(), secrets_); }

TargetResult<std::size_t> RuntimePort::provision_waiting_agents() {
  return runtime_.client().provision_waiting_agents(runtime_.config(), secrets_);
}

TargetResult<ReceiveEvidence> RuntimePort::receive() {
  auto evidence = runtime_.receive(secrets_, stop_.flag());
  if (!evidence) return err(std::move(evidence).error());
  // A stopped cycle becomes default evidence. The loop tests the stop request before reporting, so
  // this is not printed as a finished cycle.
  return evidence->value_or(ReceiveEvidence{});
}

// ---- One cycle under the heartbeat

TargetResult<ReceiveEvidence> receive_with_presence_heartbeat(RelayPort& port, LoopClock& clock, Console& console,
                                                              Duration first_delay, Channel<Time>& presence) {
  // The thread holds references to these locals, so it must be joined before they go out of scope.
  // The join also makes the plain bool readable without a lock.
  Channel<bool> stop;
  bool abnormal = false;
  std::thread beat;
  try {
    beat = std::thread([&] {
      try {
        heartbeat(port, clock, console, first_delay, stop, presence);
      } catch (...) {
        // An exception leaving the thread's function would terminate the process, so it is noted
        // here and reported after the join.
        abnormal = true;
      }
    });
  } catch (const std::system_error&) {
    // Never a cycle without its heartbeat: the target would look offline.
    console.err("VYR Target: VYR Target receive heartbeat could not be started");
    std::exit(1);
  }
  auto result = port.receive();
  // Wakes the heartbeat now rather than at its next deadline; an announcement in flight still has
  // to return before the join does.
  stop.send(true);
  beat.join();
  if (abnormal) console.err("VYR Target receive heartbeat stopped unexpectedly");
  return result;
}

std::string summary_line(const ReceiveEvidence& e, std::size_t key_offers) {
  using std::to_string;
  return "VYR Target cycle complete: " + to_string(e.ciphertext_objects_received) +
         " ciphertext object(s) received, " + to_string(e.rejected_ciphertext_objects) +
         " invalid ciphertext object(s) rejected, " + to_string(e.protected_recovery_points) +
         " non-empty recovery point(s) protected (" + to_string(e.files_verified) + " file(s), " +
         to_string(e.directories_verified) + " directories, " + to_string(e.chunks_verified) + " chunk(s), " +
         to_string(e.plaintext_bytes_verified) + " byte(s)), " + to_string(e.empty_recovery_points) +
         " valid empty recovery point(s) labeled unprotected, " + to_string(e.deferred_recovery_points) +
         " malformed recovery point(s) deferred fail-closed, " + to_string(e.rejected_recovery_points) +
         " invalid recovery point(s) rejected, " + to_string(key_offers) + " key offer(s).";
}

std::optional<std::string> left_pending_line(const ReceiveEvidence& e) {
  if (e.objects_left_pending == 0 && e.recovery_points_left_pending == 0) return std::nullopt;
  using std::to_string;
  return "VYR Target cycle left " + to_string(e.objects_left_pending) +
         " ciphertext object(s) pending at the relay: the bytes received did not match the relay's listing in " +
         to_string(client::kRetryAttempts) + " attempts. " + to_string(e.recovery_points_left_pending) +
         " recovery point(s) that need them stay pending, neither rejected nor published, for a later cycle.";
}

namespace {

// The summary on standard output; what waits at the relay for a fault that
// is not the agent's, as a sentence on standard error.
void report_cycle(Console& console, const ReceiveEvidence& e, std::size_t key_offers) {
  console.out(summary_line(e, key_offers));
  if (auto line = left_pending_line(e)) console.err(*line);
}

}  // namespace

// ---- run

void run_loop(RelayPort& port, LoopClock& clock, Console& console, const StopSignal& stop,
              std::optional<std::size_t> max_passes) {
  // Unset times make both presence and provisioning due on the first pass.
  std::optional<Time> last_presence;
  std::optional<Time> last_provisioning;
  unsigned busy_passes = 0;
  for (std::size_t pass_number = 0; !max_passes || pass_number < *max_passes; ++pass_number) {
    if (stop.requested()) return;
    const Time pass = clock.now();
    if (due(last_presence, pass, kPresenceInterval)) {
      // Recorded before the call: a failed announcement also waits 15 s.
      last_presence = last_presence ? std::max(*last_presence, pass) : pass;
      if (auto announced = port.announce(); !announced) {
        console.err("VYR Target presence cycle failed: " + announced.error().message());
      }
    }
    std::size_t key_offers = 0;
    if (due(last_provisioning, pass, kProvisioningInterval)) {
      // Set before the call, so a failed provisioning also waits the full interval.
      last_provisioning = pass;
      auto offers = port.provision_waiting_agents();
      if (offers) {
        key_offers = *offers;
      } else {
        console.err("VYR Target provisioning cycle failed: " + offers.error().message());
      }
    }
    // A stop during the calls above ends the loop before a cycle is begun.
    if (stop.requested()) return;

    Channel<Time> presence;
    auto result = receive_with_presence_heartbeat(port, clock, console, first_heartbeat_delay(clock, last_presence),
                                                  presence);
    // The heartbeat thread has been joined, so the channel holds its complete list. last_presence
    // has a value here because the first pass is always due.
    for (Time sent : presence.drain()) last_presence = std::max(*last_presence, sent);
    // A cycle cut short by a stop request writes nothing more.
    if (stop.requested()) return;

    if (!result) {
      console.err("VYR Target cycle failed: " + result.error().message());
      clock.sleep_for(kIdlePause);
      busy_passes = 0;
      continue;
    }
    report_cycle(console, *result, key_offers);
    if (busy(*result, key_offers)) {
      // Busy passes follow one another without a pause. Were the limit 3, three passes would raise
      // the count to 3 and the fourth would yield and reset it.
      if (busy_passes >= kBusyPassesBeforeYield) {
        clock.yield();
        busy_passes = 0;
      } else {
        ++busy_passes;
      }
      continue;
    }
    clock.sleep_for(kIdlePause);
    busy_passes = 0;
  }
}

int run_once(RelayPort& port, LoopClock& clock, Console& console) {
  // Taken before the announcement, so time spent announcing and provisioning counts against the
  // first heartbeat's delay.
  const Time start = clock.now();
  if (auto announced = port.announce(); !announced) return fail(console, announced.error());
  auto offers = port.provision_waiting_agents();
  if (!offers) return fail(console, offers.error());
  Channel<Time> presence;
  auto result = receive_with_presence_heartbeat(port, clock, console, first_heartbeat_delay(clock, start), presence);
  (void)presence.drain();
  if (!result) return fail(console, result.error());
  report_cycle(console, *result, *offers);
  return 0;
}

namespace {

int serve(const Arguments& args, Context& ctx, bool once) {
  // Declared first and so destroyed last: the client options, port and clock below all keep
  // references to it.
  StopSignal stop;
  // A stop ends the requests in flight too, so that `run` ends at once
  // rather than once the network answers.
  client::ClientOptions options = ctx.client_options;
  options.stop = &stop.flag();
  auto runtime = TargetRuntime::load(args, options);
  if (!runtime) return fail(ctx.console, runtime.error());
  runtime->remove_leftovers();
  client::TargetSecretStore secrets(ctx.store);
  RuntimePort port(*runtime, secrets, stop);
  // A single run installs no handlers, so its stop flag is not set by a signal.
  if (!once && !stop.install_signal_handlers()) {
    return fail(ctx.console, TargetError::storage("the stop signal could not be set up"));
  }
  SteadyLoopClock clock(stop, ctx.loop_speed);
  if (once) return run_once(port, clock, ctx.console);
  run_loop(port, clock, ctx.console, stop);
  return 0;
}

}  // namespace

int run_once_command(const Arguments& args, Context& context) { return serve(args, context, true); }
int run_command(const Arguments& args, Context& context) { return serve(args, context, false); }

}  // namespace vyr::receiver
