#pragma once
// An agent's upload as the fake relay then holds it: every object of a
// sealed recovery point, then its commit, addressed to the enrolled target.
#include <algorithm>
#include <string>

#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/config.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/test_support/fake_relay.hpp"

namespace vyr::client::testing {

using json::Json;

// `flip` damages one chunk on the way, its digest made to match the damage,
// so that only the object's authentication can find it.
inline void upload_recovery_point(test_support::FakeRelay& relay, const TargetConfig& config, const std::string& agent,
                                  const agent_writer::RecoveryPoint& point, const std::string& commit_id,
                                  bool flip = false) {
  bool flipped = false;
  Json ids = Json::array();
  for (auto [id, bytes] : point.objects) {
    const bool manifest = id == point.manifest_id || std::find(point.segment_ids.begin(), point.segment_ids.end(),
                                                               id) != point.segment_ids.end();
    if (flip && !manifest && !flipped) {
      bytes[bytes.size() / 2] ^= 0x01;
      flipped = true;
    }
    Json record = {{"contentId", id},
                   {"kind", manifest ? "manifest" : "chunk"},
                   {"encodedLength", bytes.size()},
                   {"sha256", *sha256_hex(bytes)},
                   {"repositoryId", config.repository_id},
                   {"senderDeviceId", agent},
                   {"targetDeviceId", config.device_id},
                   {"receivedAt", "2026-03-01T10:00:00Z"},
                   {"expiresAt", "2036-03-08T10:00:00Z"}};
    relay.order("/relay-object", {{"record", record}, {"bytes", base64url::encode(bytes)}});
    if (id != point.manifest_id) ids.push_back(id);
  }
  relay.order("/relay-commit", {{"value",
                                 {{"id", commit_id},
                                  {"repositoryId", config.repository_id},
                                  {"agentDeviceId", agent},
                                  {"targetDeviceId", config.device_id},
                                  {"manifestId", point.manifest_id},
                                  {"manifestSha256", point.manifest_sha256},
                                  {"objectIds", ids},
                                  {"createdAt", "2026-03-01T10:00:00Z"}}}});
}

}  // namespace vyr::client::testing
