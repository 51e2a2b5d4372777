#pragma once
// An enrolled target against the fake relay as the desktop reaches it: the
// application's resource folder with the relay's trust pin, config.json in
// the receiver state folder of a temporary data home, the identity in an
// in-memory store, and fake agents in Python.
#include <memory>
#include <string>
#include <vector>

#include "../../../target-service/client/tests/exchange_suite.hpp"
#include "fixtures.hpp"
#include "vyr/client/config.hpp"
#include "vyr/remote/fleet_history.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/state/state_directory.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::remote::testing {

using client::testing::FakeAgent;
using json::Json;

// A fleet result as an agent writes it, for this target.
inline Json fleet_result_json_of(const std::string& command_id, const std::string& agent,
                                 const std::string& status = "completed") {
  return client::testing::fleet_result_record(command_id, agent, {{"status", status}});
}

class DesktopRelaySuite : public client::testing::ExchangeSuite {
 protected:
  void SetUp() override {
    ExchangeSuite::SetUp();
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    const fs::path resources = dir_.path() / "app";
    fs::create_directories(resources / "resources/vyr-service");
    fs::copy_file(relay_->pin_file(), resources / "resources/vyr-service/trust-v1.json");
    config_.repository_path = dir_.path() / "repository";
    ASSERT_TRUE(client::config::save_atomic(config_path(), config_).ok());
    host_.resources = std::make_shared<FixedResourceFolder>(resources);
    host_.secret_store = std::shared_ptr<platform::SecretStore>(&memory_, [](platform::SecretStore*) {});
    host_.client_options.ca_file = relay_->ca_file();
  }

  fs::path config_path() const { return *state::config::default_state_directory() / "config.json"; }
  fs::path history_path() const { return *fleet_results_path(); }

  // An agent of this repository; online with fleet control unless told.
  std::unique_ptr<FakeAgent> agent(const std::string& id, std::vector<std::string> tags = {"fleet-control-v1"}) {
    auto made = std::make_unique<FakeAgent>(*relay_, id);
    relay_->set_presence(id, presence_of(id, tags));
    return made;
  }
  // The agent's results sealed for this target, queued as its events.
  void queue_results(const FakeAgent& from, const std::vector<Json>& results) {
    for (const Json& sealed : seal_results(from, results)) {
      relay_->enqueue(
          {{"fromDeviceId", from.id()}, {"toDeviceId", client::testing::kDeviceId}, {"ciphertext", sealed}});
    }
  }
  std::vector<Json> seal_results(const FakeAgent& from, const std::vector<Json>& results) {
    Json messages = Json::array();
    for (const Json& r : results) messages.push_back({{"to", client::testing::kDeviceId}, {"plaintext", r.dump()}});
    const Json sealed = from.seal_all(target_encryption_key(), messages);
    return std::vector<Json>(sealed.begin(), sealed.end());
  }
  // Poll answers that hand out these events without queueing them.
  Json poll_answers(const FakeAgent& from, const std::vector<Json>& results) {
    Json answers = Json::array();
    for (const Json& sealed : seal_results(from, results)) {
      const Json event = relay_->make_event(
          {{"fromDeviceId", from.id()}, {"toDeviceId", client::testing::kDeviceId}, {"ciphertext", sealed}});
      answers.push_back({{"json", {{"events", Json::array({event})}}}});
    }
    return answers;
  }
  static Json empty_poll() { return {{"json", {{"events", Json::array()}}}}; }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  RemoteHost host_;
};

}  // namespace vyr::remote::testing
