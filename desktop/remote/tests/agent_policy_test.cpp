// Agent invitations and the safe policy against the fake relay: what each
// agent opens, in which order they are offered it, and where it stops.
#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include "vyr/remote/agent_policy.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using client::testing::body_of;
using client::testing::kDeviceId;
using json::Json;

// Extends the shared relay suite with a view of the offer log, so that a test can check who was
// offered the policy and in what order, not just how many.
class AgentPolicy : public testing::DesktopRelaySuite {
 protected:
  // The agent each offer went to, in order.
  std::vector<std::string> offered_to() {
    std::vector<std::string> out;
    for (const Json& entry : logged("/v1/rendezvous/offer")) {
      // The log keeps each request whole; its body is JSON text of its own and has to be parsed
      // before the addressee can be read.
      out.push_back(Json::parse(body_of(entry))["toDeviceId"]);
    }
    return out;
  }
};

// The agent with the lower id is created second and is still expected first, so the order of
// creation does not decide the order of offers.
TEST_F(AgentPolicy, EveryAgentOpensTheSamePolicy) {
  auto online = agent("dev_agent_policy_00000002");
  auto offline = std::make_unique<client::testing::FakeAgent>(*relay_, "dev_agent_policy_00000001");
  struct Ticking final : time::Clock {
    // Each reading one and a half seconds after the one before.
    mutable time::TimePoint t = time::to_time_point(time::Instant(1'767'225'600, 0));
    // The step is added before the value is returned: the first reading is 1767225601.5, which the
    // revision cuts to 1767225601, and the second is 1767225603, the 00:00:03 of issuedAt. The
    // field is mutable because now() is const.
    time::TimePoint now() const override { return t += std::chrono::milliseconds(1500); }
  };
  host_.clock = std::make_shared<Ticking>();

  auto sent = send_safe_agent_policy(host_);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(*sent, 2u);
  EXPECT_EQ(offered_to(), (std::vector<std::string>{offline->id(), online->id()}));

  const auto offers = logged("/v1/rendezvous/offer");
  const std::string first = offline->open(kDeviceId, Json::parse(body_of(offers[0]))["ciphertext"]);
  const std::string second = online->open(kDeviceId, Json::parse(body_of(offers[1]))["ciphertext"]);
  // The clock moves on at every reading, so a policy built afresh for each agent would differ in
  // its times. Equal texts show that one policy was built and then sealed for each.
  EXPECT_EQ(first, second);
  // Revision from the first reading, issuedAt from the second.
  const std::string expected =
      "{\"schema\": \"vyr.agent-managed-policy.v1\", \"repositoryId\": \"" + std::string(client::testing::kRepository) +
      "\", \"revision\": \"policy-1767225601\", \"issuedAt\": \"2026-01-01T00:00:03+00:00\", "
      "\"automaticBackupsEnabled\": true, \"intervalMinutes\": 240, \"exclusions\": [\".DS_Store\", "
      "\".Spotlight-V100\", \".Trashes\", \".fseventsd\"], \"bandwidthLimitKibPerSecond\": null, "
      "\"allowMeteredNetwork\": false}";
  // Python parses the text and writes it again, keeping the key order. The first assertion proves
  // there are no spaces between tokens, the second compares keys, order and values with the spaced
  // form above. A failed assertion gives a non-zero exit and its reason on standard error.
  auto check = process::run_capture(
      {"/usr/bin/python3",
       {"-c",
        "import json,sys\ntext=sys.argv[1]\nv=json.loads(text)\n"
        "assert json.dumps(v, separators=(',', ':')) == text, 'not compact'\n"
        "assert json.dumps(v) == sys.argv[2], json.dumps(v)\n",
        first, expected},
       {},
       {}});
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(check->exit.success()) << check->err;
}

TEST_F(AgentPolicy, TheFirstRefusalStops) {
  auto a = agent("dev_agent_policy_00000001");
  auto b = agent("dev_agent_policy_00000002");
  auto c = agent("dev_agent_policy_00000003");
  // The first offer is accepted and the second answered with 403. The refused offer is still in
  // the log, so the list ends with b, and c is never reached. The call fails as a whole although a
  // has already been offered the policy.
  relay_->script("connect", "POST", "/v1/rendezvous/offer",
                 Json::array({{{"json", {{"ok", true}}}}, {{"status", 403}, {"json", {{"error", "refused"}}}}}));
  auto sent = send_safe_agent_policy(host_);
  EXPECT_EQ(sent.error(), "VYR service request failed: VYR service returned HTTP 403");
  EXPECT_EQ(offered_to(), (std::vector<std::string>{a->id(), b->id()}));
}

TEST_F(AgentPolicy, NoAgentsAndTheInvitation) {
  // Having no agents is a success with a count of zero, not an error.
  EXPECT_EQ(*send_safe_agent_policy(host_), 0u);
  EXPECT_TRUE(logged("/v1/rendezvous/offer").empty());

  auto invitation = create_remote_agent_invitation(host_);
  ASSERT_TRUE(invitation.ok()) << invitation.error();
  EXPECT_FALSE(invitation->empty());
  // A number in place of the invitation text: the request itself succeeds, so the sentence
  // expected next is about the content of the answer.
  relay_->script("api", "POST", "/v1/invitations", Json::array({{{"json", {{"invitation", 5}}}}}));
  EXPECT_EQ(create_remote_agent_invitation(host_).error(), "VYR returned an invalid agent invitation");

  // Not enrolled: the configuration reader's sentence, nothing sent.
  fs::remove(config_path());
  // The log already holds the requests made above, so the check compares its size before and after
  // instead of expecting it to be empty.
  const std::size_t requests = relay_->log().size();
  EXPECT_EQ(create_remote_agent_invitation(host_).error(), "VYR target storage operation failed");
  EXPECT_EQ(send_safe_agent_policy(host_).error(), "VYR target storage operation failed");
  EXPECT_EQ(relay_->log().size(), requests);
}

}  // namespace
}  // namespace vyr::remote
