// The peer list against the fake relay: the agent list with its presence
// rules on a fixed clock, invitations, and the repository secret sealed for
// waiting agents and opened by a fake agent in Python.
#include "exchange_suite.hpp"

namespace vyr::client {
namespace {

using json::Json;
using testing::FakeAgent;
using testing::kDeviceId;

constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z
constexpr const char* kNowText = "2026-01-01T00:00:00Z";

class Agents : public testing::ExchangeSuite {
 protected:
  TargetClient fixed_client() {
    relay_->set_clock(kNow);
    ClientOptions options;
    options.clock = &clock_;
    return client(options);
  }
  time::FixedClock clock_{time::to_time_point(time::Instant(kNow, 0))};
};

TEST_F(Agents, OnlyAUsablePresenceIsReadAndTheListIsInByteOrder) {
  const std::string lower = "dev_agent_lower_00000000000";
  const std::string upper = "dev_Agent_upper_00000000000";
  const std::string elsewhere = "dev_agent_elsewhere_0000000";
  const std::string bare = "dev_agent_bare_000000000000";
  const std::vector<std::string> tags = {"vyr-agent-version-0.4.0", "vyr-agent-version-9.9.9", "fleet-control-v1",
                                         "awaiting-repository-key-v1", "vyr-schedule-1o",
                                         "vyr-progress-v1", "vyr-phase-ok", "vyr-src-2-2", "vyr-files-5-5",
                                         "vyr-b-1-1-1", "vyr-o-1-1-1-0", "vyr-updated-0"};
  for (const auto& id : {lower, upper, elsewhere, bare}) {
    relay_->add_device({{"deviceId", id}, {"signingPublicKey", "k"}, {"tenantId", testing::kTenant},
                        {"repositoryId", testing::kRepository}, {"encryptionPublicKey", "e"}});
  }
  relay_->set_presence(upper, presence_of(upper, tags, "2026-01-01T00:00:01Z"));
  relay_->set_presence(lower, presence_of(lower, tags, kNowText));  // expires now: unusable
  relay_->set_presence(elsewhere, presence_of(kDeviceId, tags));    // names another device
  relay_->set_presence(bare, presence_of(bare, {"vyr-agent-version-"}, "2026-01-01T01:00:00+01:00:00"));

  auto list = fixed_client().agents(config_, secrets_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].device_id, upper);  // "A" sorts before "a"
  EXPECT_EQ((*list)[1].device_id, bare);
  EXPECT_EQ((*list)[2].device_id, elsewhere);
  EXPECT_EQ((*list)[3].device_id, lower);

  const Json online = {{"deviceId", upper},
                       {"online", true},
                       {"lastContactAt", "2026-03-01T10:00:00Z"},
                       {"productVersion", "0.4.0"},
                       {"latestVersion", "0.5.0"},
                       {"updateAvailable", true},
                       {"awaitingRepositoryKey", true},
                       {"supportsFleetControl", true},
                       {"scheduleIntervalMinutes", 60},
                       {"backupProgress",
                        {{"phase", "completed"},
                         {"sourceIndex", 2},
                         {"sourceCount", 2},
                         {"filesScanned", 5},
                         {"totalFiles", 5},
                         {"bytesScanned", 1024},
                         {"totalBytes", 1024},
                         {"objectsPrepared", 1},
                         {"totalObjects", 1},
                         {"objectsUploaded", 1},
                         {"objectsReused", 0},
                         {"bytesUploaded", 1024},
                         {"resumedPreparation", false},
                         {"lastProgressAt", "1970-01-01T00:00:00+00:00"}}},
                       {"verificationEvidence", nullptr},
                       {"lastFleetResult", nullptr}};
  EXPECT_EQ(json::to_compact((*list)[0].to_json()), json::to_compact(online));
  for (std::size_t i : {2u, 3u}) {
    const Json offline = {{"deviceId", (*list)[i].device_id},
                          {"online", false},
                          {"lastContactAt", nullptr},
                          {"productVersion", nullptr},
                          {"latestVersion", "0.5.0"},
                          {"updateAvailable", false},
                          {"awaitingRepositoryKey", false},
                          {"supportsFleetControl", false},
                          {"scheduleIntervalMinutes", nullptr},
                          {"backupProgress", nullptr},
                          {"verificationEvidence", nullptr},
                          {"lastFleetResult", nullptr}};
    EXPECT_EQ(json::to_compact((*list)[i].to_json()), json::to_compact(offline));
  }
  // An unreadable expiry counts as expired; a bare version tag is an empty
  // version.
  EXPECT_FALSE((*list)[1].online);

  relay_->set_presence(bare, presence_of(bare, {"vyr-agent-version-"}, "2026-01-01T01:00:01+01:00"));
  relay_->document("releases", {{"missing", true}});
  list = fixed_client().agents(config_, secrets_);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE((*list)[1].online);  // one second after now, in another offset
  EXPECT_EQ((*list)[1].product_version, "");
  EXPECT_FALSE((*list)[0].latest_version);
  EXPECT_FALSE((*list)[0].update_available);

  // The extra keys appear only once the desktop fills them.
  TargetAgentStatus status;
  status.last_fleet_result_receipt_sequence = 7;
  status.last_fleet_result_received_at = "2026-01-01T00:00:00+00:00";
  const Json keys = status.to_json();
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys.back(), "2026-01-01T00:00:00+00:00");
}

TEST_F(Agents, OneForeignPeerFailsTheWholeList) {
  relay_->add_device({{"deviceId", "dev_agent_good_000000000000"}, {"signingPublicKey", "k"}});
  const struct {
    const char* name;
    Json registration;
  } rows[] = {
      {"another repository", {{"repositoryId", "repo_other_0001"}}},
      {"another tenant", {{"tenantId", "tenant-2"}}},
      {"a target", {{"role", "target"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json record = {{"deviceId", "dev_agent_foreign_000000000"}, {"signingPublicKey", "k"}};
    record.update(row.registration);
    relay_->add_device(record);
    auto list = client().agents(config_, secrets_);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), "VYR peer credential exceeds target authority");
  }
}

TEST_F(Agents, InvitationsAreTheAnswersText) {
  const struct {
    Json answer;
    std::string expected;
  } rows[] = {
      {{{"invitation", "inv_abc"}, {"other", 1}}, "inv_abc"},
      {{{"invitation", ""}}, ""},
      {{{"invitation", 5}}, "VYR returned an invalid agent invitation"},
      {Json::array({"inv_abc"}), "VYR returned an invalid agent invitation"},
  };
  for (const auto& row : rows) {
    relay_->script("api", "POST", "/v1/invitations", Json::array({{{"json", row.answer}}}));
    auto got = client().create_agent_invitation(config_, secrets_);
    EXPECT_EQ(got ? *got : got.error().message(), row.expected);
  }
  auto built_in = client().create_agent_invitation(config_, secrets_);
  ASSERT_TRUE(built_in.ok());
  EXPECT_EQ(built_in->rfind("inv_", 0), 0u);
  for (const auto& entry : logged("/v1/invitations")) EXPECT_EQ(testing::body_of(entry), "{\"ttlSeconds\":3600}");
}

TEST_F(Agents, NoWaitingAgentMeansNoSecretRead) {
  FakeAgent agent(*relay_, "dev_agent_idle_000000000000");
  relay_->set_presence(agent.id(), presence_of(agent.id(), {"fleet-control-v1"}));
  // A peer that does not wait is not checked at all: here a target.
  relay_->add_device({{"deviceId", "dev_agent_target_role_00000"}, {"signingPublicKey", "k"}, {"role", "target"}});
  auto sent = client().provision_waiting_agents(config_, secrets_);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(*sent, 0u);
  EXPECT_EQ(memory_.reads("repository-root-secret"), 0u);
  EXPECT_TRUE(logged("/v1/rendezvous/offer").empty());
}

TEST_F(Agents, TheSecretGoesOnlyToWaitingAgentsWhoseCredentialHasNotEnded) {
  const std::vector<std::string> waiting = {"awaiting-repository-key-v1"};
  FakeAgent ended(*relay_, "dev_agent_ended_00000000000", {{"credentialExpiresAt", "2020-01-01T00:00:00Z"}});
  FakeAgent unreadable(*relay_, "dev_agent_unreadable_000000", {{"credentialExpiresAt", "soon"}});
  FakeAgent quiet(*relay_, "dev_agent_quiet_00000000000");
  relay_->set_presence(ended.id(), presence_of(ended.id(), waiting));
  relay_->set_presence(unreadable.id(), presence_of(unreadable.id(), waiting));
  // An expired presence that names someone else is still offered the key.
  relay_->set_presence(quiet.id(), presence_of("dev_someone_else_0000000000", waiting, "2001-01-01T00:00:00Z"));

  auto sent = client().provision_waiting_agents(config_, secrets_);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(*sent, 1u);
  const auto offers = logged("/v1/rendezvous/offer");
  ASSERT_EQ(offers.size(), 1u);
  const Json body = Json::parse(testing::body_of(offers[0]));
  EXPECT_EQ(body["toDeviceId"], quiet.id());
  const std::vector<std::string> order = {body.begin().key(), std::next(body.begin()).key()};
  EXPECT_EQ(order, (std::vector<std::string>{"ciphertext", "toDeviceId"}));

  // The agent opens it: four keys in order, the store's 32 bytes.
  const Json offer = Json::parse(quiet.open(kDeviceId, body["ciphertext"]));
  std::vector<std::string> keys;
  for (auto it = offer.begin(); it != offer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"issuedAt", "repositoryId", "repositorySecret", "schema"}));
  EXPECT_EQ(offer["schema"], "vyr.repository-key-offer.v1");
  EXPECT_EQ(offer["repositoryId"], testing::kRepository);
  const auto secret = base64url::decode(offer["repositorySecret"].get<std::string>());
  ASSERT_TRUE(secret.ok());
  const auto stored = memory_.peek(secrets_.service(), "repository-root-secret");
  EXPECT_EQ(*secret, *stored);
  EXPECT_TRUE(time::parse_rfc3339(offer["issuedAt"].get<std::string>()).ok());
  EXPECT_NE(offer["issuedAt"].get<std::string>().find("+00:00"), std::string::npos);
}

TEST_F(Agents, AForeignWaitingAgentStopsTheRoundAfterTheOffersBeforeIt) {
  const std::vector<std::string> waiting = {"awaiting-repository-key-v1"};
  FakeAgent first(*relay_, "dev_agent_first_00000000000");
  FakeAgent foreign(*relay_, "dev_agent_foreign_000000000", {{"repositoryId", "repo_other_0001"}});
  relay_->set_presence(first.id(), presence_of(first.id(), waiting));
  relay_->set_presence(foreign.id(), presence_of(foreign.id(), waiting));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto sent = client().provision_waiting_agents(config_, secrets_);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "VYR peer credential exceeds target authority");
    EXPECT_EQ(logged("/v1/rendezvous/offer").size(), static_cast<std::size_t>(round));
  }
  // Each round sealed anew.
  const auto offers = logged("/v1/rendezvous/offer");
  EXPECT_NE(offers[0]["bodySha256"], offers[1]["bodySha256"]);
  EXPECT_EQ(relay_->queue().size(), 2u);
}

}  // namespace
}  // namespace vyr::client
