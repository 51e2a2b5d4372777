#include "vyr/remote/status_fleet_results.hpp"

#include "vyr/remote/fleet_command.hpp"
#include "vyr/remote/fleet_history.hpp"

namespace vyr::remote {
namespace {

// Pending results taken in one read; later ones wait for the next.
constexpr int kMaxResultsPerRead = 16;

}  // namespace

Result<AgentList, std::string> collect_status_fleet_results(const StatusFleetContext& context) {
  auto guard = fleet_result_observation_guard();
  if (!guard) return err(std::move(guard).error());
  auto agents = context.list_agents();
  if (!agents) return err(std::move(agents).error());
  auto path = fleet_results_path();
  if (!path) return err(std::move(path).error());
  auto history = load_fleet_result_history(*path);
  if (!history) return err(std::move(history).error());
  // Each result is written into the file before its event is acknowledged,
  // so a later failure loses none that were taken.
  FleetResultKeeper keeper(*path, std::move(history).value());
  const client::FleetResultStore keep = keeper.store();
  for (int i = 0; i < kMaxResultsPerRead; ++i) {
    auto polled = context.client.poll_next_fleet_result(context.config, context.secrets, 0, keep);
    if (!polled) return err(keeper.sentence(polled.error()));
    if (!*polled) break;
  }
  attach_fleet_results(*agents, *keeper.history());
  return std::move(agents).value();
}

}  // namespace vyr::remote
