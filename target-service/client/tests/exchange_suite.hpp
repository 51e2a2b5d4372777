#pragma once
// An enrolled target against the fake relay: its configuration, its three
// secrets in an in-memory store, and fake agents in Python with keys of
// their own whose credentials the fake relay signs.
#include <unistd.h>

#include "relay_suite.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace vyr::client::testing {

inline constexpr const char* kTenant = "tenant-1";
inline constexpr const char* kRepository = "repo_test_0001";

inline std::string labels() {
  return std::string(relay::kRendezvousAadLabel) + ":" + std::string(relay::kRendezvousKdfLabel);
}

// Runs fake_agent.py with `args`, `input` on its standard input. With
// `exit_code` its exit code is kept there and a failing one is no fault.
inline std::string run_agent(const std::vector<std::string>& args, const std::string& input = "",
                             int* exit_code = nullptr) {
  test_support::TempDir dir;
  const auto in = dir.path() / "in";
  test_support::write_file(in, input);
  std::string line = "/usr/bin/python3 '" + fake_relay_script("fake_agent.py").string() + "'";
  for (const auto& a : args) line += " '" + a + "'";
  auto run = process::run_capture({"/bin/sh", {"-c", line + " < '" + in.string() + "'"}, {}, {}});
  if (exit_code) {
    EXPECT_TRUE(run.ok() && run->exit.code) << (run.ok() ? run->err : run.error());
    *exit_code = run.ok() && run->exit.code ? *run->exit.code : -1;
  } else {
    EXPECT_TRUE(run.ok() && run->exit.success()) << (run.ok() ? run->err : run.error());
  }
  return run.ok() ? run->out : std::string();
}

// An agent with its own keys, registered with the fake relay.
class FakeAgent {
 public:
  FakeAgent(FakeRelay& relay, std::string device_id, Json registration = Json::object())
      : device_id_(std::move(device_id)) {
    const auto keys = Json::parse(run_agent({"new", dir_.path().string()}));
    signing_public_key_ = keys["signingPublicKey"];
    encryption_public_key_ = keys["encryptionPublicKey"];
    Json record = {{"deviceId", device_id_},        {"signingPublicKey", signing_public_key_},
                   {"role", "agent"},               {"tenantId", kTenant},
                   {"repositoryId", kRepository},   {"platform", "macos"},
                   {"encryptionPublicKey", encryption_public_key_}};
    record.update(registration);
    relay.add_device(record);
  }
  const std::string& id() const { return device_id_; }
  const std::string& encryption_public_key() const { return encryption_public_key_; }

  // The plaintext of a record that `sender` sealed for this agent.
  std::string open(const std::string& sender, const Json& sealed) const {
    return run_agent({"open", dir_.path().string(), labels(), sender, device_id_}, sealed.dump());
  }
  // Each {"to": id, "plaintext": text} sealed for the holder of
  // `recipient_public_key`, in one run.
  Json seal_all(const std::string& recipient_public_key, const Json& messages) const {
    return Json::parse(run_agent({"seal-all", labels(), recipient_public_key, device_id_}, messages.dump()));
  }
  // `plaintext` sealed for `to`, whose X25519 key is `recipient_public_key`.
  Json seal(const std::string& recipient_public_key, const std::string& to, const std::string& plaintext) const {
    return Json::parse(run_agent({"seal", labels(), recipient_public_key, device_id_, to}, plaintext));
  }

 private:
  test_support::TempDir dir_;
  std::string device_id_;
  std::string signing_public_key_;
  std::string encryption_public_key_;
};

// A fleet result as an agent writes it for this target, keys in record
// order; `changes` replaces members, "<drop>" removes one.
inline Json fleet_result_record(const std::string& command_id, const std::string& agent,
                               Json changes = Json::object()) {
  Json r = {{"schema", "vyr.fleet-result.v1"},
            {"commandId", command_id},
            {"repositoryId", kRepository},
            {"agentDeviceId", agent},
            {"targetDeviceId", kDeviceId},
            {"completedAt", "2026-03-01T10:00:00Z"},
            {"action", "start-backup"},
            {"status", "completed"},
            {"message", "Backup started."},
            {"activeBackup", true},
            {"currentVersion", "0.4.0"},
            {"latestVersion", nullptr},
            {"updateAvailable", false},
            {"autonomousUpdateReady", false},
            {"permissionReady", true},
            {"inaccessibleSources", Json::array()},
            {"configuredSources", Json::array()},
            {"directories", Json::array()},
            {"lastContactAt", nullptr},
            {"lastBackupAt", nullptr},
            {"lastError", nullptr}};
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.value().is_string() && it.value() == "<drop>") {
      r.erase(it.key());
    } else {
      r[it.key()] = it.value();
    }
  }
  return r;
}

// The body bytes of one logged request.
inline std::string body_of(const Json& entry) {
  auto bytes = hex::decode(entry["bodyHex"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

inline std::array<std::uint8_t, 32> encryption_secret() { return seed_of(3); }
inline std::array<std::uint8_t, 32> repository_secret() { return seed_of(5); }

class ExchangeSuite : public RelaySuite {
 protected:
  void SetUp() override {
    relay_->reset();
    relay_->add_device({{"deviceId", kDeviceId}, {"signingPublicKey", public_key_of(seed_of(1))},
                        {"role", "target"}, {"tenantId", kTenant}, {"repositoryId", kRepository},
                        {"encryptionPublicKey", target_encryption_key()}});
    ASSERT_TRUE(secrets_.put(seed_of(1), encryption_secret(), repository_secret()).ok());
    config_.schema = "vyr.target-config.v1";
    config_.device_id = kDeviceId;
    config_.tenant_id = kTenant;
    config_.repository_id = kRepository;
    config_.signing_public_key = public_key_of(seed_of(1));
    config_.encryption_public_key = target_encryption_key();
    config_.api_origin = relay_->api_origin();
    config_.connect_origin = relay_->connect_origin();
    config_.service_key_id = "svc-test-1";
    config_.repository_path = "/nonexistent/repository";
    config_.enrolled_at = "2026-01-01T00:00:00+00:00";
  }

  static std::string target_encryption_key() {
    const auto secret = encryption_secret();
    return base64url::encode(*relay::rendezvous_public_key(secret));
  }

  // The presence record the relay lists for an agent.
  static Json presence_of(const std::string& device_id, const std::vector<std::string>& tags,
                          const std::string& expires_at = "2999-01-01T00:00:00Z") {
    return {{"deviceId", device_id}, {"capabilities", tags}, {"endpoints", Json::array()},
            {"updatedAt", "2026-03-01T10:00:00Z"}, {"expiresAt", expires_at}};
  }

  TargetConfig config_;
};

}  // namespace vyr::client::testing
