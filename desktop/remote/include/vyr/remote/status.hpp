#pragma once
// What the page shows of the remote target, assembled anew on every read
// from the state files, the service manager and the relay service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/client/agent_status.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/state/evidence.hpp"

namespace vyr::remote {

inline constexpr const char* kNotEnrolledMessage = "Remote target is not enrolled yet.";
// The freshness window of the receiver's readiness record, in seconds.
inline constexpr std::int64_t kReadinessMaxAgeSeconds = 90;

struct RemoteTargetStatus {
  bool enrolled = false;
  bool online = false;
  bool receiver_ready = false;
  std::optional<std::string> target_version;
  std::optional<std::string> repository_id;
  std::optional<std::string> repository_path;
  std::uint64_t committed_recovery_points = 0;
  std::uint64_t protected_agents = 0;
  std::optional<std::string> latest_commit_id;
  std::uint64_t storage_bytes = 0;
  std::vector<client::TargetAgentStatus> agents;
  std::string message;

  static RemoteTargetStatus not_enrolled();
  // The twelve keys in order; absent values as null.
  json::Json to_json() const;
};

// The status; its relay part and the fleet-result collection (see
// status_fleet_results.hpp) fail the whole read. A resolved hand-off
// warning is deleted on the way; a missing repository is never created.
Result<RemoteTargetStatus, std::string> read_remote_target_status(const RemoteHost& host);

// The command's worker: the reconciliation is scheduled first.
Result<RemoteTargetStatus, std::string> get_remote_target_status(const RemoteHost& host);

// Gives each agent its latest acknowledged evidence (greatest verifiedAt
// text, of equal ones the later in the file) for this repository and one
// of its commits, none otherwise; answers how many agents it proves
// protected (no errors, "protected", "acknowledged").
std::uint64_t attach_verification_evidence(std::vector<client::TargetAgentStatus>& agents,
                                           const std::vector<state::AgentVerificationEvidence>& records,
                                           std::string_view repository_id,
                                           const std::vector<std::string>& commit_ids);

// The sizes of the regular files below `folder`, links not followed;
// whatever cannot be read counts 0.
std::uint64_t directory_bytes(const std::filesystem::path& folder);

}  // namespace vyr::remote
