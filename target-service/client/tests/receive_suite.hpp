/*
 * Seals recovery points, lists them at the fake relay, runs receive cycles over them and reads
 * back what each cycle left. A test builds a point, hands its objects and a commit value to the
 * relay, calls the cycle, then looks at the relay's state, the repository on disk and the evidence
 * records. The cycle and the repository helpers share one configured path, so a test that moves it
 * moves both. The evidence file is found through HOME, which has to be set before its path is
 * asked for.
 */
#pragma once
// An enrolled target with a repository in a temporary folder, HOME pointed
// at its own folder (the evidence file lies in the default state folder),
// and recovery points sealed by the agent-side writer with the target's
// repository secret, handed to the fake relay as an agent uploads them.
#include "exchange_suite.hpp"
#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/state/evidence.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::client::testing {

inline constexpr const char* kAgentId = "dev_agent_0123456789abcdef";

// The same number gives the same identifier, so a test can name a commit again when it checks the
// results. The buffer has room for the longest int.
inline std::string commit_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "cmt_point_%04d_abcdefghijklmnop", n);
  return text;
}

inline agent_writer::RecoveryPoint seal_point(const std::vector<agent_writer::SourceEntry>& entries,
                                              std::string snapshot_id = "snap-1") {
  const auto secret = repository_secret();
  auto keys = agent_writer::derive_keys(secret);
  agent_writer::PointSpec spec;
  spec.snapshot_id = std::move(snapshot_id);
  spec.entries = entries;
  return agent_writer::build_recovery_point(keys, spec);
}

// Files, a folder and an empty file.
inline agent_writer::RecoveryPoint small_point(const std::string& salt = "") {
  // The salt enters two files and the snapshot name, so points with different salts differ in
  // content. Tests count on three files and one folder, and on 5000 bytes plus the salt in readme.
  return seal_point({{"docs", true, "", 0755, 0},
                     {"docs/a.txt", false, "alpha " + salt, 0644, 0},
                     {"docs/empty", false, "", 0644, 0},
                     {"readme", false, std::string(5000, 'r') + salt, 0644, 0}},
                    "snap-" + salt);
}

inline bool is_manifest(const agent_writer::RecoveryPoint& point, const std::string& id) {
  // Inventory segments are uploaded under the manifest kind too, not only the manifest itself.
  return id == point.manifest_id ||
         std::find(point.segment_ids.begin(), point.segment_ids.end(), id) != point.segment_ids.end();
}

// Length and digest are taken from the bytes given, so even tampered bytes match their listing.
// For a mismatch, alter the record afterwards or pass other bytes to put_object.
inline Json relay_object(const std::string& id, const std::string& bytes, const std::string& kind) {
  return {{"contentId", id},
          {"kind", kind},
          {"encodedLength", bytes.size()},
          {"sha256", *sha256_hex(bytes)},
          {"repositoryId", kRepository},
          {"senderDeviceId", kAgentId},
          {"targetDeviceId", kDeviceId},
          {"receivedAt", "2026-03-01T10:00:00Z"},
          {"expiresAt", "2026-03-08T10:00:00Z"}};
}

// The point's commit value with an inline inventory (every object but the
// manifest).
inline Json commit_value(const agent_writer::RecoveryPoint& point, const std::string& id) {
  Json ids = Json::array();
  for (const auto& object : point.object_ids) {
    if (object != point.manifest_id) ids.push_back(object);
  }
  return {{"id", id},
          {"repositoryId", kRepository},
          {"agentDeviceId", kAgentId},
          {"targetDeviceId", kDeviceId},
          {"manifestId", point.manifest_id},
          {"manifestSha256", point.manifest_sha256},
          {"objectIds", ids},
          {"createdAt", "2026-03-01T10:00:00Z"}};
}

class ReceiveSuite : public ExchangeSuite {
 protected:
  void SetUp() override {
    ExchangeSuite::SetUp();
    env_.set("HOME", (home_.path()).string());
    config_.repository_path = repo_.path() / "repository";
    // Opening creates the repository root, which a cycle does not do itself.
    ASSERT_TRUE(repository::TargetRepository::open(config_.repository_path).ok());
    // The relay reads this file when an acknowledgement arrives, letting tests see that the record
    // was still pending at that moment.
    relay_->order("/evidence-path", {{"path", state::evidence::default_path()->string()}});
  }

  void upload_object(const std::string& id, const std::string& bytes, const std::string& kind) {
    put_object(relay_object(id, bytes, kind), bytes);
  }
  void put_object(const Json& record, const std::string& bytes) {
    relay_->order("/relay-object", {{"record", record}, {"bytes", base64url::encode(bytes)}});
  }
  void upload_objects(const agent_writer::RecoveryPoint& point) {
    for (const auto& [id, bytes] : point.objects) upload_object(id, bytes, is_manifest(point, id) ? "manifest" : "chunk");
  }
  void put_commit(const Json& value) { relay_->order("/relay-commit", {{"value", value}}); }
  Json relay_state() { return relay_->receive_state(); }

  // Each call uses a new client, so what a client remembers between cycles is lost; tests of that
  // memory keep one client of their own. The default sleeper returns at once, so retries cost no
  // time.
  TargetResult<ReceiveEvidence> cycle(const Sleeper& sleep = [](std::chrono::milliseconds) {}) {
    return client().receive_once_with_evidence(config_, secrets_, sleep);
  }
  repository::TargetRepository repository() const {
    return std::move(repository::TargetRepository::open(config_.repository_path)).value();
  }
  std::vector<state::AgentVerificationEvidence> evidence_records() const {
    return std::move(state::evidence::load(*state::evidence::default_path())).value();
  }
  bool staging_empty() const {
    const auto staging = config_.repository_path / "staging";
    // A staging folder that was never made counts as empty.
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  test_support::ScopedEnv env_;
  test_support::TempDir home_;
  // The repository is a subfolder here, which leaves room beside it for restored trees and
  // configuration.
  test_support::TempDir repo_;
};

}  // namespace vyr::client::testing
