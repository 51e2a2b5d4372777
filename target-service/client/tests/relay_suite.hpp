#pragma once
// One fake relay shared by a suite, a device identity in an in-memory store
// registered with it, and the check that every signed request the suite made
// was verified by the fake: a test that corrupts a signature says how many.
#include <array>

#include "fake_relay.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/platform/memory_secret_store.hpp"

namespace vyr::client::testing {

inline constexpr const char* kDeviceId = "dev_target_0123456789abcdef";
inline constexpr const char* kPeerId = "dev_agent_fedcba9876543210";

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(fill + i * 13);
  return seed;
}

inline std::string public_key_of(const std::array<std::uint8_t, 32>& seed) {
  auto key = relay::SigningKey::from_seed(seed);
  return base64url::encode(key->public_key());
}

class RelaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new FakeRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    relay_->reset();
    relay_->register_device(kDeviceId, public_key_of(seed_of(1)), "target");
    relay_->register_device(kPeerId, public_key_of(seed_of(2)));
    const auto seed = seed_of(1);
    ASSERT_TRUE(memory_.add(secrets_.service(), "device-signing-seed", seed).ok());
  }

  // Every signed request in the log verified, but `expected_invalid_`.
  void TearDown() override {
    std::size_t invalid = 0;
    for (const auto& entry : relay_->log()) {
      const std::string verdict = entry["verdict"].get<std::string>();
      if (verdict == "unsigned" || verdict == "valid") continue;
      ++invalid;
      if (invalid > expected_invalid_) ADD_FAILURE() << "the fake refused " << entry.dump() << ": " << verdict;
    }
    EXPECT_EQ(invalid, expected_invalid_);
  }

  TargetClient client(ClientOptions options = {}) {
    if (!options.ca_file) options.ca_file = relay_->ca_file();
    auto pin = TargetClient::load_trust(relay_->pin_file());
    EXPECT_TRUE(pin.ok());
    auto made = TargetClient::create(relay_->api_origin(), relay_->connect_origin(), *pin, options);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return std::move(made).value();
  }

  // The log entries for one path.
  std::vector<json::Json> logged(const std::string& path) {
    std::vector<json::Json> out;
    for (const auto& entry : relay_->log()) {
      if (entry["path"] == path) out.push_back(entry);
    }
    return out;
  }

  static FakeRelay* relay_;
  platform::MemorySecretStore memory_;
  TargetSecretStore secrets_{memory_};
  std::size_t expected_invalid_ = 0;
};

inline FakeRelay* RelaySuite::relay_ = nullptr;

}  // namespace vyr::client::testing
