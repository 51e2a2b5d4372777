#pragma once
// The status read's relay part that concerns fleet results: the agent list
// taken under the fleet-result ordering guard, the pending results polled,
// merged into the history and written, and each agent's latest result
// attached. The status read calls collect_status_fleet_results once, after
// the relay client is built and before it attaches verification evidence
// and words its message.
#include <functional>
#include <string>
#include <vector>

#include "vyr/client/agent_status.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/result.hpp"
#include "vyr/remote/paths.hpp"

namespace vyr::remote {

using AgentList = std::vector<client::TargetAgentStatus>;

struct StatusFleetContext {
  const RemoteTargetPaths& paths;
  const client::TargetConfig& config;
  const client::TargetClient& client;
  const client::TargetSecretStore& secrets;
  // The relay's agent list (its sentence on failure); call it once, inside
  // the guard.
  std::function<Result<AgentList, std::string>()> list_agents;
};

// The agents, with lastFleetResult, lastFleetResultReceiptSequence and
// lastFleetResultReceivedAt filled from the history; or the first
// failure's sentence, which fails the whole status read.
Result<AgentList, std::string> collect_status_fleet_results(const StatusFleetContext& context);

}  // namespace vyr::remote
