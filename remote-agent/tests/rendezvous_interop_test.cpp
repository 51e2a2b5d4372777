// Rendezvous messages against an independent implementation: a Python peer
// built on python3-cryptography, given the same two labels.
#include <gtest/gtest.h>

#include <array>

#include "python_peer.hpp"
#include "hex.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/json.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace vyr::relay {
namespace {

using testing::to_hex;
using testing::from_hex;

constexpr const char* kPeer = "remote-agent/tests/rendezvous_peer.py";

std::string labels() { return std::string(kRendezvousAadLabel) + ":" + std::string(kRendezvousKdfLabel); }

// Hands out fixed bytes, for a seal that can be compared byte for byte.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::vector<std::uint8_t>> draws) : draws_(std::move(draws)) {}
  bool fill(std::span<std::uint8_t> out) override {
    if (next_ >= draws_.size() || draws_[next_].size() != out.size()) return false;
    std::copy(draws_[next_].begin(), draws_[next_].end(), out.begin());
    ++next_;
    return true;
  }

 private:
  std::vector<std::vector<std::uint8_t>> draws_;
  std::size_t next_ = 0;
};

struct PythonKeypair {
  std::array<std::uint8_t, 32> secret{};
  std::string secret_hex;
  std::string public_key;
};

class RendezvousInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    auto run = testing::run_python(kPeer, {"keypair"});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto space = run.out.find(' ');
    ASSERT_NE(space, std::string::npos);
    agent.secret_hex = run.out.substr(0, space);
    agent.public_key = run.out.substr(space + 1);
    const auto bytes = from_hex(agent.secret_hex);
    ASSERT_EQ(bytes.size(), 32u);
    std::copy(bytes.begin(), bytes.end(), agent.secret.begin());
  }

  testing::PythonRun python_seal(const std::string& from, const std::string& to, const std::string& plaintext,
                                 std::vector<std::string> fixed = {}) {
    std::vector<std::string> args = {"seal", labels(), agent.public_key, from, to,
                                     dir.write("plain", plaintext).string()};
    args.insert(args.end(), fixed.begin(), fixed.end());
    return testing::run_python(kPeer, args);
  }

  testing::PythonRun python_open(const RendezvousCiphertext& sealed, const std::string& from,
                                 const std::string& to) {
    const std::string record = rendezvous_ciphertext_json(sealed).dump();
    return testing::run_python(kPeer, {"open", labels(), agent.secret_hex, from, to,
                                       dir.write("record.json", record).string()});
  }

  testing::TempDir dir;
  PythonKeypair agent;
  const std::string target = "dev_target_\xE2\x9C\x93_0001";  // identifiers are bytes, not ASCII only
  const std::string agent_id = "dev_agent_0002";
};

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(RendezvousInterop, SealedHereOpensInPython) {
  const std::string plaintexts[] = {"x", R"({"schema":"vyr.agent-managed-policy.v1"})",
                                    std::string(kRendezvousMaxPlaintextBytes, '\xA5')};
  for (const std::string& plaintext : plaintexts) {
    auto sealed = encrypt_rendezvous(agent.public_key, target, agent_id, span_of(plaintext));
    ASSERT_TRUE(sealed.ok()) << sealed.error().sentence();
    auto run = python_open(*sealed, target, agent_id);
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, to_hex(plaintext));
    // Python refuses it under swapped identifiers too.
    EXPECT_EQ(python_open(*sealed, agent_id, target).out, "refused");
  }
}

TEST_F(RendezvousInterop, SealedInPythonOpensHere) {
  const std::string plaintext = R"({"schema":"vyr.fleet-result.v1","message":"Backup started"})";
  auto run = python_seal(agent_id, target, plaintext);
  ASSERT_EQ(run.code, 0) << run.err;
  auto sealed = parse_rendezvous_ciphertext(run.out);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto opened = decrypt_rendezvous(agent.secret, agent_id, target, *sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().sentence();
  EXPECT_EQ(opened->view(), plaintext);

  auto swapped = decrypt_rendezvous(agent.secret, target, agent_id, *sealed);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().sentence(), "VYR rendezvous authentication failed");
}

// With the ephemeral secret and nonce fixed, both sides produce the same bytes.
TEST_F(RendezvousInterop, FixedRandomnessGivesIdenticalRecords) {
  const auto ephemeral = from_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto nonce = from_hex("cafebabefacedbaddecaf888");
  const std::string plaintext = "managed policy \xF0\x9F\x94\x92";
  ScriptedRandom random({ephemeral, nonce});
  auto ours = encrypt_rendezvous(agent.public_key, target, agent_id, span_of(plaintext), random);
  ASSERT_TRUE(ours.ok()) << ours.error().sentence();
  auto run = python_seal(target, agent_id, plaintext, {to_hex(ephemeral), to_hex(nonce)});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(rendezvous_ciphertext_json(*ours).dump(), run.out);
}

}  // namespace
}  // namespace vyr::relay
