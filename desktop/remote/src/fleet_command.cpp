#include "vyr/remote/fleet_command.hpp"

#include "relay_session.hpp"
#include "vyr/common/time.hpp"
#include "vyr/remote/private_files.hpp"

namespace vyr::remote {

FleetObservations& fleet_result_observations() {
  static FleetObservations observations(FleetObservationsHeld{}, kFleetOrderingUnavailable);
  return observations;
}

Result<FleetObservationGuard, std::string> fleet_result_observation_guard(FleetObservations& observations) {
  return observations.lock();
}

client::FleetResultStore FleetResultKeeper::store() {
  return [this](const client::PolledFleetResult& polled) { return keep(polled); };
}

Result<void, client::TargetError> FleetResultKeeper::keep(const client::PolledFleetResult& polled) {
  // The relay client's error only carries the refusal; its sentence is kept
  // here.
  const auto refuse = [this](std::string sentence) {
    failure_ = std::move(sentence);
    return err(client::TargetError::storage(*failure_));
  };
  failure_.reset();
  if (!time::parse_rfc3339(polled.received_at)) return refuse("VYR Fleet result event time is invalid.");
  if (!history_) {
    auto loaded = load_fleet_result_history(path_);
    if (!loaded) return refuse(std::move(loaded).error());
    history_ = std::move(loaded).value();
  }
  FleetResultHistory next = *history_;
  merge_fleet_result(next, polled.result, polled.received_at);
  auto tree = fleet_result_history_json(next);
  if (!tree) return refuse("VYR could not encode remote settings.");
  if (auto written = write_remote_private_json(path_, *tree); !written) return refuse(std::move(written).error());
  history_ = std::move(next);
  ++kept_;
  return {};
}

std::string FleetResultKeeper::sentence(const client::TargetError& poll_error) const {
  return failure_ ? *failure_ : poll_error.message();
}

json::Json DesktopFleetResult::to_json() const {
  // Texts came from strict JSON and are valid UTF-8; the writer cannot fail.
  auto out = desktop_fleet_result_json(result, server_observed_at);
  return out ? std::move(*out) : json::Json(nullptr);
}

Result<DesktopFleetResult, std::string> execute_agent_fleet_command(const RemoteHost& host,
                                                                   const FleetCommandRequest& request,
                                                                   FleetObservations& observations) {
  auto session = detail::relay_session(host);
  if (!session) return err(std::move(session).error());
  const auto& [paths, config, client, secrets] = *session;

  auto guard = fleet_result_observation_guard(observations);
  if (!guard) return err(std::move(guard).error());
  auto agents = client.agents(config, secrets);
  if (!agents) return err(agents.error().message());
  const client::TargetAgentStatus* agent = nullptr;
  for (const auto& candidate : *agents) {
    if (candidate.device_id == request.agent_device_id) {
      agent = &candidate;
      break;
    }
  }
  if (agent == nullptr) return err(std::string("The selected VYR Agent is not enrolled for this target."));
  if (!agent->online || !agent->supports_fleet_control) {
    return err(std::string("The selected Agent must be online and upgraded before fleet control can be used."));
  }
  auto command = client.new_fleet_command(config, request.action, request.path, request.sources);
  if (!command) return err(command.error().message());
  if (auto sent = client.send_fleet_command(config, secrets, request.agent_device_id, *command); !sent) {
    return err(sent.error().message());
  }

  // The history is read once a result has arrived, and the result is
  // written into it before its event is acknowledged.
  auto path = fleet_results_path();
  if (!path) return err(std::move(path).error());
  FleetResultKeeper keeper(std::move(path).value());
  const client::FleetResultStore keep = keeper.store();
  for (int poll = 0; poll < kFleetResultPolls; ++poll) {
    auto polled = client.poll_fleet_result(config, secrets, command->command_id, kFleetResultPollSeconds, keep);
    if (!polled) return err(keeper.sentence(polled.error()));
    if (!*polled) continue;
    // Any authorised agent can seal a result under a command identifier it
    // has seen; the page would show it as the commanded Agent's answer.
    // It stays in the history (it is that agent's own result), but it does
    // not answer this command.
    if ((*polled)->result.agent_device_id != request.agent_device_id) {
      return err(std::string("VYR fleet result names another Agent."));
    }
    return DesktopFleetResult{std::move((*polled)->result), std::move((*polled)->received_at)};
  }
  return err(std::string(
      "The Agent did not return fleet-command evidence within 15 seconds. The controls are available again; confirm "
      "the Agent is online and retry."));
}

}  // namespace vyr::remote
