// The agent list: one status per verified agent of this repository.
#include <algorithm>

#include "peers.hpp"
#include "vyr/client/target_client.hpp"

namespace vyr::client {
namespace {

bool has_tag(const std::vector<std::string>& capabilities, std::string_view tag) {
  return std::find(capabilities.begin(), capabilities.end(), tag) != capabilities.end();
}

// A presence counts only while it names the credential's device and has not
// expired; an unreadable expiry counts as expired.
bool usable(const relay::Presence& presence, const relay::DeviceCredential& credential, time::Instant now) {
  if (presence.device_id != credential.device_id) return false;
  auto expires = time::parse_rfc3339(presence.expires_at);
  return expires && *expires > now;
}

std::optional<std::string> agent_version(const std::vector<std::string>& capabilities) {
  for (const std::string& c : capabilities) {
    if (c.rfind(kAgentVersionPrefix, 0) == 0) return c.substr(kAgentVersionPrefix.size());
  }
  return std::nullopt;
}

}  // namespace

json::Json TargetAgentStatus::to_json() const {
  json::Json out = json::Json::object();
  out["deviceId"] = device_id;
  out["online"] = online;
  out["lastContactAt"] = json::nullable(last_contact_at);
  out["productVersion"] = json::nullable(product_version);
  out["latestVersion"] = json::nullable(latest_version);
  out["updateAvailable"] = update_available;
  out["awaitingRepositoryKey"] = awaiting_repository_key;
  out["supportsFleetControl"] = supports_fleet_control;
  out["scheduleIntervalMinutes"] = json::nullable(schedule_interval_minutes);
  out["backupProgress"] = json::nullable(backup_progress, [](const AgentBackupProgress& p) { return p.to_json(); });
  out["verificationEvidence"] =
      json::nullable(verification_evidence, [](const state::AgentVerificationEvidence& e) { return e.to_json(); });
  // The history keeps only results that were written before, so a text that
  // cannot be written does not occur; it would show as null.
  out["lastFleetResult"] = json::nullable(last_fleet_result, [](const relay::FleetResult& r) {
    auto value = relay::fleet_result_json(r);
    return value ? std::move(value).value() : json::Json(nullptr);
  });
  if (last_fleet_result_receipt_sequence) out["lastFleetResultReceiptSequence"] = *last_fleet_result_receipt_sequence;
  if (last_fleet_result_received_at) out["lastFleetResultReceivedAt"] = *last_fleet_result_received_at;
  return out;
}

TargetResult<std::vector<TargetAgentStatus>> TargetClient::agents(const TargetConfig& config,
                                                                  const TargetSecretStore& secrets) const {
  auto catalog = release_catalog();
  if (!catalog) return err(std::move(catalog).error());
  std::optional<relay::ProductRelease> release;
  if (*catalog) release = (*catalog)->products.agent;

  auto peers = signed_peers(config.device_id, secrets);
  if (!peers) return err(std::move(peers).error());
  const time::Instant now = clock_->now();

  std::vector<TargetAgentStatus> out;
  out.reserve(peers->peers.size());
  for (const relay::Peer& peer : peers->peers) {
    auto credential = relay::verify_envelope<relay::DeviceCredential>(peer.credential, pin_);
    if (!credential) return err(map_agent(credential.error()));
    if (!detail::is_agent_of(*credential, config)) return err(TargetError::protocol(detail::kExceedsAuthority));

    TargetAgentStatus status;
    status.device_id = credential->device_id;
    if (release) status.latest_version = release->version;
    if (peer.presence && usable(*peer.presence, *credential, now)) {
      const auto& tags = peer.presence->capabilities;
      status.online = true;
      status.last_contact_at = peer.presence->updated_at;
      status.product_version = agent_version(tags);
      status.awaiting_repository_key = has_tag(tags, kAwaitingRepositoryKeyTag);
      status.supports_fleet_control = has_tag(tags, kFleetControlTag);
      status.schedule_interval_minutes = parse_presence_schedule(tags);
      status.backup_progress = parse_presence_progress(tags);
    }
    status.update_available = published_agent_update(status.product_version, release);
    out.push_back(std::move(status));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TargetAgentStatus& a, const TargetAgentStatus& b) { return a.device_id < b.device_id; });
  return out;
}

}  // namespace vyr::client
