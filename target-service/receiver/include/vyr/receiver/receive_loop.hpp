#pragma once
// The receiver's service side: `run`, passes without end, and `run-once`,
// one pass. A pass announces presence and provisions waiting agents when
// each is due (every 15 s at most), then runs one receive cycle while a
// heartbeat thread keeps announcing presence every 15 s.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vyr/client/relay_records.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/receiver/channel.hpp"
#include "vyr/receiver/commands.hpp"
#include "vyr/receiver/console.hpp"
#include "vyr/receiver/loop_clock.hpp"
#include "vyr/receiver/stop_signal.hpp"
#include "vyr/state/readiness.hpp"

namespace vyr::receiver {

inline constexpr std::chrono::seconds kPresenceInterval{15};
inline constexpr std::chrono::seconds kProvisioningInterval{15};
inline constexpr std::chrono::seconds kHeartbeatPeriod{15};
inline constexpr std::chrono::seconds kIdlePause{15};
// The loop yields the processor on every 8th busy pass in a row.
inline constexpr unsigned kBusyPassesBeforeYield = 7;
// How often a cycle that is making progress renews the readiness record:
// well inside the desktop's 90 s, so a long cycle never reads as stale.
inline constexpr std::chrono::milliseconds kReadinessRenewalPeriod{15'000};

using client::ReceiveEvidence;

// What a pass asks of the relay service; the receiver's runtime in the
// program, a scripted fake in tests. Both threads of a cycle call announce.
class RelayPort {
 public:
  virtual ~RelayPort() = default;
  virtual TargetResult<void> announce() = 0;
  virtual TargetResult<std::size_t> provision_waiting_agents() = 0;
  // One receive cycle, then its readiness record. A cycle cut short by a
  // stop request writes no record; the caller sees the request and reports
  // nothing of it.
  virtual TargetResult<ReceiveEvidence> receive() = 0;
};

// What a service command needs for its whole life; read-only once loaded.
class TargetRuntime {
 public:
  static TargetResult<TargetRuntime> load(const Arguments& args, const client::ClientOptions& options);

  // The cycle, then readiness.json beside config.json. A failed record or
  // write fails the cycle, though its recovery points are published. While
  // the cycle makes progress the last cycle's record is renewed every
  // renewal period (see state::ReadinessWriter). Once
  // `stop` is set the cycle ends after the object or commit in hand and
  // answers none, with no record written.
  TargetResult<std::optional<ReceiveEvidence>> receive(const client::TargetSecretStore& secrets,
                                                       const std::atomic<bool>& stop) const;

  // What killed runs of a receiver or of the desktop left behind and no
  // living writer owns: readiness temporaries beside config.json, and the
  // repository's temporary files and staging trees. Run at start.
  void remove_leftovers() const;

  const std::filesystem::path& config_path() const { return config_path_; }
  const client::TargetClient& client() const { return client_; }
  const client::TargetConfig& config() const { return config_; }
  // Tests shorten it; the program keeps kReadinessRenewalPeriod.
  void set_renewal_period(std::chrono::milliseconds period) { renewal_period_ = period; }

 private:
  TargetRuntime(std::filesystem::path config_path, client::TargetClient client, client::TargetConfig config);
  std::filesystem::path config_path_;
  client::TargetClient client_;
  client::TargetConfig config_;
  // Written by the cycle's thread and, while a cycle is at work, renewed by
  // a thread of its own; held apart so the runtime stays movable.
  std::unique_ptr<state::ReadinessWriter> readiness_;
  std::chrono::milliseconds renewal_period_ = kReadinessRenewalPeriod;
};

class RuntimePort final : public RelayPort {
 public:
  RuntimePort(const TargetRuntime& runtime, const client::TargetSecretStore& secrets, const StopSignal& stop)
      : runtime_(runtime), secrets_(secrets), stop_(stop) {}
  TargetResult<void> announce() override;
  TargetResult<std::size_t> provision_waiting_agents() override;
  // A stopped cycle answers empty counters; the loop, seeing the request,
  // neither prints nor counts them.
  TargetResult<ReceiveEvidence> receive() override;

 private:
  const TargetRuntime& runtime_;
  const client::TargetSecretStore& secrets_;
  const StopSignal& stop_;
};

// The cycle on this thread while a heartbeat thread announces presence once
// `first_delay` has passed and every 15 s after; the instant taken before
// each of its announcements is sent on `presence`. Returns once the
// heartbeat has ended. A heartbeat thread that cannot be started ends the
// process with the failure output and status 1.
TargetResult<ReceiveEvidence> receive_with_presence_heartbeat(RelayPort& port, LoopClock& clock, Console& console,
                                                              LoopClock::Duration first_delay,
                                                              Channel<LoopClock::Time>& presence);

// The line printed after every successful cycle.
std::string summary_line(const ReceiveEvidence& evidence, std::size_t key_offers);
// The sentence on standard error after a cycle that left objects (and the
// recovery points that name them) pending at the relay, because their bytes
// never matched the relay's listing; none otherwise.
std::optional<std::string> left_pending_line(const ReceiveEvidence& evidence);

// Passes until a stop is requested (or, for tests, `max_passes` are done).
void run_loop(RelayPort& port, LoopClock& clock, Console& console, const StopSignal& stop,
              std::optional<std::size_t> max_passes = std::nullopt);

// One pass with run-once's stricter rules; the exit status.
int run_once(RelayPort& port, LoopClock& clock, Console& console);

// The two commands as the dispatch calls them.
int run_once_command(const Arguments& args, Context& context);
int run_command(const Arguments& args, Context& context);

}  // namespace vyr::receiver
