#pragma once
// One fleet command to one agent, its result awaited briefly; the mutex that
// orders every poll, merge and write of fleet results in the process; and
// the store step both pollers give the relay client, so that a result is in
// fleet-results.json before its event is acknowledged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vyr/client/target_client.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/locks.hpp"
#include "vyr/relay/fleet_result.hpp"
#include "vyr/remote/fleet_history.hpp"
#include "vyr/remote/remote_host.hpp"

namespace vyr::remote {

struct FleetObservationsHeld {};
using FleetObservations = core::BreakableMutex<FleetObservationsHeld>;
using FleetObservationGuard = FleetObservations::Guard;

inline constexpr const char* kFleetOrderingUnavailable = "VYR Fleet result ordering is temporarily unavailable.";

// The process-wide one. A holder that leaves by an exception breaks it for
// the rest of the process.
FleetObservations& fleet_result_observations();

// Waits for `observations`; its sentence once it is broken.
Result<FleetObservationGuard, std::string> fleet_result_observation_guard(
    FleetObservations& observations = fleet_result_observations());

// Keeps polled results in the history file before they are acknowledged:
// each is merged into a copy of the history, the copy written whole to the
// file, and only then taken as the history. A refused result leaves its
// event queued (a second delivery merges to the same record) and the
// refusal's sentence here. Hold the guard while it is in use; it must stay
// in place while its store is.
class FleetResultKeeper {
 public:
  // `history` as already loaded; none: read from `path` when the first
  // result arrives.
  explicit FleetResultKeeper(std::filesystem::path path, std::optional<FleetResultHistory> history = std::nullopt)
      : path_(std::move(path)), history_(std::move(history)) {}

  client::FleetResultStore store();
  const std::optional<FleetResultHistory>& history() const { return history_; }
  // How many results were kept.
  std::size_t kept() const { return kept_; }
  // The refusal's sentence when the store refused, else the relay client's.
  std::string sentence(const client::TargetError& poll_error) const;

 private:
  Result<void, client::TargetError> keep(const client::PolledFleetResult& polled);

  std::filesystem::path path_;
  std::optional<FleetResultHistory> history_;
  std::size_t kept_ = 0;
  std::optional<std::string> failure_;
};

// The page's record: the result and the canonical time of its event.
struct DesktopFleetResult {
  relay::FleetResult result;
  std::string server_observed_at;

  bool operator==(const DesktopFleetResult&) const = default;
  // The 21 fields (absent ones null), then serverObservedAt.
  json::Json to_json() const;
};

struct FleetCommandRequest {
  std::string agent_device_id;
  std::string action;
  std::optional<std::string> path;
  std::vector<std::string> sources;
};

// How often and how long the command waits for its result.
inline constexpr int kFleetResultPolls = 3;
inline constexpr std::uint8_t kFleetResultPollSeconds = 5;

// Sends the command to an online agent that announces fleet control, then
// polls up to three times (the relay's long poll does the waiting). Holds
// `observations` from before the agent list until it answers.
Result<DesktopFleetResult, std::string> execute_agent_fleet_command(
    const RemoteHost& host, const FleetCommandRequest& request,
    FleetObservations& observations = fleet_result_observations());

}  // namespace vyr::remote
