#pragma once
// One authorised agent of the target's repository as the relay service's
// signed peer list and the agent's latest presence describe it.
#include <cstdint>
#include <optional>
#include <string>

#include "vyr/client/progress.hpp"
#include "vyr/common/json.hpp"
#include "vyr/relay/fleet_result.hpp"
#include "vyr/state/evidence.hpp"

namespace vyr::client {

struct TargetAgentStatus {
  std::string device_id;                       // the verified credential's
  bool online = false;                         // a usable presence
  std::optional<std::string> last_contact_at;  // the presence's updatedAt, unchanged
  std::optional<std::string> product_version;  // "vyr-agent-version-" tag
  std::optional<std::string> latest_version;   // the catalog's agent release
  bool update_available = false;
  bool awaiting_repository_key = false;
  bool supports_fleet_control = false;
  std::optional<std::uint32_t> schedule_interval_minutes;
  std::optional<AgentBackupProgress> backup_progress;
  // Filled by the desktop's status read, never by the agent list.
  std::optional<state::AgentVerificationEvidence> verification_evidence;
  std::optional<relay::FleetResult> last_fleet_result;
  std::optional<std::uint64_t> last_fleet_result_receipt_sequence;
  std::optional<std::string> last_fleet_result_received_at;

  // Keys in field order; null for an empty optional, except the last two,
  // whose keys are left out when absent.
  json::Json to_json() const;
};

}  // namespace vyr::client
