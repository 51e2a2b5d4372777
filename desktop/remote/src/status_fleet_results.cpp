#include "vyr/remote/status_fleet_results.hpp"

namespace vyr::remote {

// Until the fleet-result history exists the read only lists the agents.
Result<AgentList, std::string> collect_status_fleet_results(const StatusFleetContext& context) {
  return context.list_agents();
}

}  // namespace vyr::remote
