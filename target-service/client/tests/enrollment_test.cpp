// Enrolment, the service documents and presence against the fake relay:
// what is sent and in which order, which answers bind this device, and that
// every refusal leaves the secret store and config.json untouched.
#include "exchange_suite.hpp"
#include "vyr/client/config.hpp"

namespace vyr::client {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::kDeviceId;

// One character of the answer's `where` record ("device" or "credential")
// changed in `key`.
Json tweak(const char* where, const char* key) {
  // The fault is a list of [record, key] pairs, here with one pair: tweak("device",
  // "signingPublicKey") gives {"tweak": [["device", "signingPublicKey"]]}. The inner Json::array
  // keeps the pair a list; bare braces {{where, key}} would be read as an object with one member.
  return {{"tweak", Json::array({Json::array({where, key})})}};
}

// `bytes` is the whole length with the four-byte prefix, so invitation(48) is "inv_" and 44 times
// 'k'. It must be at least 4: below that the unsigned subtraction wraps and the string constructor
// throws.
std::string invitation(std::size_t bytes) { return "inv_" + std::string(bytes - 4, 'k'); }

// Enrolment runs against store_ and dir_ of this fixture, apart from config_ and secrets_, which
// the base class prepares as an already enrolled target. What is found in store_ or under dir_
// therefore comes from enrolment itself; only the presence test uses the prepared pair.
class Enrollment : public testing::ExchangeSuite {
 protected:
  // Neither the repository folder nor the configuration file is created here, so a test can take
  // their existence afterwards as the work of enrolment.
  TargetResult<TargetConfig> enroll(const std::string& text) {
    return client().enroll(text, dir_.path() / "repository", target_, config_path());
  }
  // The "state" folder is not made beforehand either. A successful enrolment has to create it, and
  // a test can block it by putting a plain file in its place.
  fs::path config_path() const { return dir_.path() / "state" / "config.json"; }

  // The paths requested since the last reset, in order.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& entry : relay_->log()) out.push_back(entry["path"]);
    return out;
  }
  void expect_nothing_stored() {
    EXPECT_EQ(store_.size(), 0u);
    EXPECT_FALSE(fs::exists(config_path()));
  }

  test_support::TempDir dir_;
  platform::MemorySecretStore store_;
  // target_ is built on store_, so store_ has to stay declared before it: members are constructed
  // in declaration order and destroyed in reverse.
  TargetSecretStore target_{store_};
};

// Each row spoils one aspect of an otherwise good enrolment answer. Rows that change the
// credential still expect the binding sentence, so the relay signs the credential after the
// change; only the flipped signature fails at verification, which is why that row alone has
// another sentence.
TEST_F(Enrollment, AnAnswerThatDoesNotBindTheSentKeysIsRefusedBeforeAnythingIsStored) {
  const std::string not_bound = "VYR target enrollment credential did not bind this device";
  const struct {
    const char* name;
    Json fault;
    std::string sentence;
  } rows[] = {
      {"device signing key one character off", tweak("device", "signingPublicKey"), not_bound},
      {"device encryption key one character off", tweak("device", "encryptionPublicKey"), not_bound},
      // The device record is right; only the signed credential binds other
      // keys.
      {"credential signing key off", tweak("credential", "signingPublicKey"), not_bound},
      {"credential encryption key off", tweak("credential", "encryptionPublicKey"), not_bound},
      {"signing tag in another case", {{"requestSignatureSchema", "vyr-request-v1"}}, not_bound},
      {"device role agent", {{"device", {{"role", "agent"}}}}, not_bound},
      {"credential role agent", {{"credential", {{"role", "agent"}}}}, not_bound},
      {"device id not the credential's", {{"device", {{"id", "dev_someone_else_000000000"}}}}, not_bound},
      {"device repository not the credential's", {{"device", {{"repositoryId", "repo_other_0001"}}}}, not_bound},
      // A repository the evidence store cannot record.
      {"repository r1", {{"device", {{"repositoryId", "r1"}}}, {"credential", {{"repositoryId", "r1"}}}}, not_bound},
      {"credential signature flipped", {{"flipSignature", true}}, "VYR signed service response failed verification"},
  };
  // The rows share one store and one folder without cleaning up in between, so a secret or file
  // left by one row also fails the rows after it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    relay_->enroll_fault(row.fault);
    auto enrolled = enroll(invitation(48));
    // The test stops here if enrolment succeeded, because the next lines read error().
    ASSERT_FALSE(enrolled.ok());
    EXPECT_EQ(enrolled.error().kind(), TargetError::Kind::Protocol);
    EXPECT_EQ(enrolled.error().message(), row.sentence);
    expect_nothing_stored();
    EXPECT_FALSE(fs::exists(dir_.path() / "repository"));
  }
}

// The credential and the device record name different tenants here. Unlike a differing device id
// or repository, which the table above refuses, this is accepted, and the credential's value is
// the one that counts.
TEST_F(Enrollment, TheConfigurationTakesTheCredentialsIdentifiersAndAnotherTenantIsAccepted) {
  relay_->binding("tenant-9", "repo_bound_0002");
  relay_->enroll_fault({{"device", {{"tenantId", "tenant-of-the-device"}}}});
  auto enrolled = enroll(invitation(48));
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  EXPECT_EQ(enrolled->tenant_id, "tenant-9");
  EXPECT_EQ(enrolled->repository_id, "repo_bound_0002");
  // The file is read back as well, to show that the identifiers were written and not merely
  // returned.
  auto saved = config::load(config_path());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->tenant_id, "tenant-9");
  EXPECT_EQ(saved->device_id, enrolled->device_id);
  // The three secrets of an enrolled target: signing, encryption and repository.
  EXPECT_EQ(store_.size(), 3u);
  EXPECT_EQ(sent(), (std::vector<std::string>{"/v1/directory", "/v1/compatibility", "/v1/enroll"}));
}

TEST_F(Enrollment, DocumentsAndInputDecideWhatIsSent) {
  const std::vector<std::string> all = {"/v1/directory", "/v1/compatibility", "/v1/enroll"};
  const std::vector<std::string> documents = {"/v1/directory", "/v1/compatibility"};
  // A missing document is answered with 404, as the "no directory" row shows. For the policy that
  // counts as "none published" and enrolment goes on, while a 500 stops it; for the directory even
  // the 404 is final. In the version row only the target range excludes this build: 0.4.12-beta.1,
  // the version the presence test expects, lies below 0.5.0.
  const struct {
    const char* name;
    // The service document that `change` applies to; null leaves both as they are.
    const char* document;
    Json change;
    // Both ends of the accepted range and their neighbours are covered: 40 and 80 pass, 39 and 81
    // are refused with no request sent.
    std::size_t invitation_bytes;
    std::string expected;  // "" for success, else the sentence
    // The complete request log, so a row also fails when a request too many is sent after the
    // refusal.
    std::vector<std::string> paths;
  } rows[] = {
      {"40 bytes", nullptr, {}, 40, "", all},
      {"80 bytes", nullptr, {}, 80, "", all},
      {"39 bytes", nullptr, {}, 39, "VYR target enrollment input is invalid", {}},
      {"81 bytes", nullptr, {}, 81, "VYR target enrollment input is invalid", {}},
      {"relay off, after the policy", "directory", {{"set", {{"relay", false}}}}, 48,
       "VYR ciphertext relay is not enabled", documents},
      {"no policy published", "compatibility", {{"missing", true}}, 48, "", all},
      {"policy answers 500", "compatibility", {{"status", 500}}, 48,
       "VYR service request failed: VYR service returned HTTP 500", documents},
      {"target version outside the policy", "compatibility",
       {{"set", {{"products", {{"agent", {{"minimumSupportedVersion", "0.4.0"}, {"latestVersion", "0.9.0"}}},
                                {"target", {{"minimumSupportedVersion", "0.5.0"}, {"latestVersion", "0.9.0"}}},
                                {"desktop", {{"minimumSupportedVersion", "0.4.0"}, {"latestVersion", "0.9.0"}}}}}}}},
       48, "VYR signed service response failed verification", documents},
      {"no directory", "directory", {{"missing", true}}, 48,
       "VYR service request failed: VYR service returned HTTP 404", {"/v1/directory"}},
      {"directory signed by another key", "directory", {{"foreignKey", true}}, 48,
       "VYR signed service response failed verification", {"/v1/directory"}},
      {"directory names another API origin", "directory", {{"set", {{"api", "https://elsewhere.example"}}}}, 48,
       "VYR signed service response failed verification", {"/v1/directory"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the previous row's document change along with the log. Without it "relay off" would
    // still hold in the next row, which expects success.
    relay_->reset();
    if (row.document) relay_->document(row.document, row.change);
    // Store and folder are new for each row, since a successful row leaves three secrets and a
    // configuration behind that would spoil the counts of the next.
    platform::MemorySecretStore store;
    test_support::TempDir dir;
    const fs::path config = dir.path() / "config.json";
    auto enrolled = client().enroll(invitation(row.invitation_bytes), dir.path() / "repo", TargetSecretStore(store),
                                    config);
    // Success is mapped to the empty string, so one comparison covers both outcomes and prints the
    // actual sentence when they differ.
    EXPECT_EQ(enrolled ? std::string() : enrolled.error().message(), row.expected);
    EXPECT_EQ(sent(), row.paths);
    // All or nothing: three secrets and a configuration file on success, neither of them after a
    // refusal.
    EXPECT_EQ(store.size(), row.expected.empty() ? 3u : 0u);
    EXPECT_EQ(fs::exists(config), row.expected.empty());
  }
  // A relative repository path is refused before anything is sent.
  relay_->reset();
  auto relative = client().enroll(invitation(48), "repository", target_, config_path());
  EXPECT_EQ(relative.error().message(), "VYR target enrollment input is invalid");
  EXPECT_TRUE(sent().empty());
}

TEST_F(Enrollment, AConfigurationThatCannotBeWrittenLeavesTheStoreEmpty) {
  // config.json needs "state" as its folder, so a plain file of that name makes the write fail at
  // a point where the secrets are already stored.
  test_support::write_file(dir_.path() / "state", "a file where the folder should be");
  auto enrolled = enroll(invitation(48));
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error().kind(), TargetError::Kind::Storage);
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_GE(store_.writes("repository-root-secret"), 1u);  // it was stored, then removed
  EXPECT_FALSE(fs::exists(dir_.path() / "repository"));
}

TEST_F(Enrollment, PresenceIsTheTenTagsAfterThePolicy) {
  // As in enrolment, an unpublished policy does not stop the announcement.
  relay_->document("compatibility", {{"missing", true}});
  ASSERT_TRUE(client().announce(config_, secrets_).ok());
  const auto posted = logged("/v1/presence");
  ASSERT_EQ(posted.size(), 1u);
  const std::string body = testing::body_of(posted[0]);
  // The body is compared as text and not as parsed JSON, which also fixes the order of the tags
  // and keys and the absence of spaces. The last tag carries the target's version, so this text
  // changes with each version.
  EXPECT_EQ(body,
            "{\"capabilities\":[\"rendezvous-v1\",\"relay-receive-v1\",\"atomic-commit-v1\","
            "\"paged-commit-inventory-v1\",\"repository-key-provision-v1\",\"verification-receipt-v1\","
            "\"verification-heartbeat-v1\",\"fleet-controller-v1\",\"segmented-manifest-v1\","
            "\"vyr-target-version-0.4.12-beta.1\"],\"endpoints\":[]}");
  EXPECT_EQ(posted[0]["contentType"], "application/json");

  // Empties the log, so that the last check sees only the second announcement. The target is then
  // registered anew, as SetUp does after its own reset.
  relay_->reset();
  relay_->add_device({{"deviceId", kDeviceId}, {"signingPublicKey", testing::public_key_of(testing::seed_of(1))}});
  relay_->document("compatibility", {{"status", 503}});
  auto refused = client().announce(config_, secrets_);
  EXPECT_EQ(refused.error().message(), "VYR service request failed: VYR service returned HTTP 503");
  EXPECT_TRUE(logged("/v1/presence").empty());
}

}  // namespace
}  // namespace vyr::client
