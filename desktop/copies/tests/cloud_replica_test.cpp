// The offsite copy's commands: the refusals in their order, the whole path
// with the stateful engine stand-in (the bucket is a folder), the faults that
// must leave a working offsite copy working, the NUL bytes that the process
// layer refuses, and the secrets that must show nowhere.
#include <gtest/gtest.h>

#include <future>

#include "cloud_support.hpp"
#include "protection_support.hpp"
#include "vyr/copies/cloud_credential.hpp"
#include "vyr/copies/cloud_replica.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::copies {
namespace {

namespace fs = std::filesystem;
using core::AppConfig;
using core::testing::Step;
using core::testing::Words;

using testing::kHost;
using testing::request;

constexpr const char* kPassphrase = "a long passphrase for tests";
constexpr const char* kKeys = "Enter a valid S3 access key and secret key.";

// The bucket is a folder and the secret store is in memory, so a test can compare the copied
// files, the settings on disk and the stored credential after each command.
class CloudReplicaTest : public core::testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    env_.set("HOME", folder("home")).unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME");
    env_.set("VYR_FAKE_KOPIA_KEYRING", (dir_ / "keyring.json").string());
    env_.set("VYR_FAKE_KOPIA_S3_ROOT", (dir_ / "s3").string());
    bucket_ = folder(std::string("s3/") + kHost + "/bucket");
    script({});
  }

  // A primary repository holding one recovery point, made by the stand-in.
  std::unique_ptr<core::AppState> primary() {
    auto state = make_state();
    const std::string docs = folder("home/Documents");
    core::testing::write_file(docs + "/report.txt", "quarterly report\n");
    EXPECT_TRUE(core::configure_repository(*state, folder("home/Backup"), kPassphrase).ok());
    EXPECT_TRUE(core::add_source(*state, docs).ok());
    EXPECT_TRUE(core::run_backup(*state).ok());
    // Tests count engine runs from here: the setup's own runs are gone, and the first one logged
    // afterwards belongs to the command under test.
    clear_log();
    return state;
  }

  // Reads the store directly rather than through the code under test; nullopt means there is no
  // item.
  std::optional<std::string> item() const {
    auto bytes = secrets_.peek(core::cloud_credential_service(), core::kCloudCredentialAccount);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }

  std::string bucket_;
};

// A case with several faults shows which check comes first: keys, then settings, then the primary
// repository. The cases that are meant to pass the key check have no primary, so reaching that
// last sentence proves they got through.
TEST_F(CloudReplicaTest, RefusesInCheckOrderBeforeTouchingAnything) {
  AppConfig with_primary;
  // Only the path is set and no repository is made there, which is enough because these cases stop
  // at an earlier check.
  with_primary.repository_path = folder("drive/Vyr Repository");
  struct Case {
    const char* name;
    bool primary;
    CloudReplicaRequest request;
    std::string sentence;
  };
  const std::string no_primary = "Create the primary encrypted repository first.";
  // The arguments of request are secret, token, access key, region, bucket, prefix and endpoint.
  // The secret needs 8 characters, not bytes: seven two-byte characters are 14 bytes and still
  // refused, eight pass. Spaces at the edges count, so "  1234  " is 8 long.
  const std::vector<Case> cases = {
      {"secret of 7", true, request("1234567"), kKeys},
      {"secret of 7 multibyte characters", true, request("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
       kKeys},
      {"access key of spaces", true, request("secret-key", std::nullopt, " \t "), kKeys},
      {"keys before settings", true, request("short", std::nullopt, "AKIA", "", "b_"), kKeys},
      {"settings before the primary", false, request("secret-key", std::nullopt, "AKIA", "", "b_"),
       "The S3 bucket name is not valid."},
      {"prefix of slashes and a blank", false, request("secret-key", std::nullopt, "AKIA", "", "bucket", "/ /"),
       "The S3 prefix is not valid."},
      {"secret of 8 passes", false, request("12345678"), no_primary},
      {"8 multibyte characters pass", false,
       request("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), no_primary},
      {"edge spaces count", false, request("  1234  "), no_primary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(c.primary ? with_primary : AppConfig{});
    // The command takes its request by move, and the table is const, so each case hands over a
    // copy.
    CloudReplicaRequest r = c.request;
    auto answer = configure_cloud_replica(*state, std::move(r));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.sentence);
    // A refusal must have no effect: no engine run, no state file, and no write to the
    // credential's item.
    EXPECT_EQ(logged_count(), 0u);
    EXPECT_FALSE(fs::exists(state->state_file_path));
    EXPECT_EQ(secrets_.writes(core::kCloudCredentialAccount), 0u);
  }
}

TEST_F(CloudReplicaTest, ConfiguresThroughADryRunAndCopiesIntoTheBucket) {
  auto state = primary();
  // An inherited token must not reach the engine beside a pair without one.
  env_.set("AWS_SESSION_TOKEN", "inherited-token");
  // Each field has its own treatment: the access key, region and prefix are trimmed, the endpoint
  // loses its scheme, a blank token becomes none, and the secret is kept exactly. The prefix "
  // /team/laptop/ " ends as "team/laptop/".
  auto configured = configure_cloud_replica(*state, request("  secret key  ", std::string(" \t "), "  AKIA  ", " ",
                                                            "bucket", " /team/laptop/ ", "https://" + std::string(kHost)));
  ASSERT_TRUE(configured.ok()) << configured.error();
  EXPECT_EQ(configured->provider, "s3");
  EXPECT_EQ(configured->endpoint, kHost);
  EXPECT_EQ(configured->region, "");
  EXPECT_EQ(configured->prefix, "team/laptop/");
  ASSERT_TRUE(configured->last_replication.has_value());
  EXPECT_EQ(configured->last_replication->status, "completed");
  EXPECT_EQ(configured->last_replication->message, "Cloud repository synchronized");
  EXPECT_EQ(on_disk(*state).cloud_replica, *configured);

  const Words run = {"repository", "sync-to", "s3", "--bucket=bucket", std::string("--endpoint=") + kHost,
                     "--region=", "--prefix=team/laptop/"};
  Words dry = run;
  dry.push_back("--dry-run");
  // The dry run comes first with the same arguments, so a wrong bucket or key is found before
  // anything is copied.
  EXPECT_EQ(engine_words(*state), (std::vector<Words>{dry, run}));
  testing::expect_key_pair_only(invocations(), "AKIA", "  secret key  ");
  EXPECT_EQ(item(), R"({"accessKey":"AKIA","secretAccessKey":"  secret key  ","sessionToken":null})");
  // The repository's files under the prefix, byte for byte.
  const fs::path repo = dir_ / "home/Backup/Vyr Repository";
  EXPECT_EQ(core::testing::read_file(fs::path(bucket_) / "team/laptop/kopia.repository"),
            core::testing::read_file(repo / "kopia.repository"));
  std::size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(repo / "objects")) {
    if (!e.is_regular_file()) continue;
    ++objects;
    // The path relative to the repository is kept below the prefix, so objects/x is expected at
    // team/laptop/objects/x.
    const fs::path copied = fs::path(bucket_) / "team/laptop" / fs::relative(e.path(), repo);
    EXPECT_EQ(core::testing::read_file(copied), core::testing::read_file(e.path()));
  }
  // Without this the loop would also pass for a repository with no objects at all.
  EXPECT_GT(objects, 0u);

  // A token with content goes to the engine exactly as entered.
  clear_log();
  ASSERT_TRUE(configure_cloud_replica(*state, request("secret-key", std::string(" tok en "))).ok());
  // A run without the variable reads as an empty string here and fails the comparison.
  for (const auto& call : invocations()) EXPECT_EQ(call.at("env").value("AWS_SESSION_TOKEN", ""), " tok en ");
}

// A re-configuration that fails before its settings are saved keeps the
// offsite copy that works: its settings, and its credential's bytes.
TEST_F(CloudReplicaTest, FailedReconfigurationKeepsTheWorkingCopyAndItsCredential) {
  auto state = primary();
  ASSERT_TRUE(configure_cloud_replica(*state, request("first-secret")).ok());
  // Both are taken while the copy works and serve as the reference for each failure below.
  const auto settings = core::read_config(*state)->cloud_replica;
  const auto credential = item();

  // The first step applies to the dry run, so the attempt fails before its settings are saved. The
  // request uses another key and bucket, so anything left over from it would differ from the
  // reference.
  script({Step{1, "", "unable to connect to storage: Access Denied.\n"}});
  auto refused = configure_cloud_replica(*state, request("second-secret", std::nullopt, "AKIB", "", "other"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Backup engine: unable to connect to storage: Access Denied.");
  EXPECT_EQ(core::read_config(*state)->cloud_replica, settings);
  EXPECT_EQ(on_disk(*state).cloud_replica, settings);
  EXPECT_EQ(item(), credential);

  // The settings cannot be saved: a folder stands where state.json goes.
  const std::string saved_state = core::testing::read_file(state->state_file_path);
  fs::remove(state->state_file_path);
  // With an entry inside, this is a directory that a saved file cannot replace. The state file is
  // gone as well, so the settings compared below have to come from memory.
  fs::create_directories(state->state_file_path / "blocked");
  auto unsaved = configure_cloud_replica(*state, request("third-secret", std::nullopt, "AKIC"));
  ASSERT_FALSE(unsaved.ok());
  EXPECT_NE(unsaved.error().find(" its local state: "), std::string::npos) << unsaved.error();
  EXPECT_EQ(core::read_config(*state)->cloud_replica, settings);
  // The attempt got as far as saving, and the earlier item must still be back in place of the one
  // with AKIC.
  EXPECT_EQ(item(), credential);
  fs::remove_all(state->state_file_path);
  // The real file has to return, since the synchronization that follows saves its record there.
  core::testing::write_file(state->state_file_path, saved_state);

  clear_log();
  auto synced = sync_cloud_replica(*state);
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_EQ(synced->status, "completed");
  // The engine received the first secret, so the item that survived is also the one in use.
  EXPECT_EQ(invocations().at(0).at("env").value("AWS_SECRET_ACCESS_KEY", ""), "first-secret");

  // Without an earlier item, the failed attempt's item goes.
  remove_s3_credentials(*state);
  ASSERT_TRUE(disconnect_cloud_replica(*state).ok());
  script({Step{1, "", "no such bucket\n"}});
  EXPECT_FALSE(configure_cloud_replica(*state, request()).ok());
  EXPECT_FALSE(item().has_value());
  EXPECT_FALSE(core::read_config(*state)->cloud_replica.has_value());
}

TEST_F(CloudReplicaTest, NulBytesAreRefusedByTheProcessLayerNeverTruncated) {
  auto state = primary();
  ASSERT_TRUE(configure_cloud_replica(*state, request()).ok());
  const std::string saved_state = core::testing::read_file(state->state_file_path);
  const auto credential = item();
  // The length is given because construction from the bare literal would stop at the NUL and yield
  // "a".
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    CloudReplicaRequest request;
  };
  // Region, prefix and endpoint reach the engine as arguments, secret and token through its
  // environment, so both ways into a process are covered.
  const std::vector<Case> cases = {
      {"region", request("secret-key", std::nullopt, "AKIA", nul)},
      {"prefix", request("secret-key", std::nullopt, "AKIA", "", "bucket", nul)},
      {"endpoint", request("secret-key", std::nullopt, "AKIA", "", "bucket", "vyr", "s3." + nul)},
      {"secret", request("secret-key" + nul)},
      {"token", request("secret-key", "token" + nul)},
  };
  clear_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudReplicaRequest r = c.request;
    auto answer = configure_cloud_replica(*state, std::move(r));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "The Vyr backup engine could not start.");
    // No run was logged, so the value was not passed on cut short at the NUL; the settings and
    // item of the first configuration stay as well.
    EXPECT_EQ(logged_count(), 0u);
    EXPECT_EQ(core::testing::read_file(state->state_file_path), saved_state);
    EXPECT_EQ(item(), credential);
  }
}

// The disconnect does not wait for the running synchronization, which then finds its settings gone
// and must answer with an error instead of writing them back.
TEST_F(CloudReplicaTest, DisconnectDuringASyncLeavesNoRecordAndRemovesTheItem) {
  auto state = primary();
  ASSERT_TRUE(configure_cloud_replica(*state, request()).ok());
  script({Step{0, "", "", 1500}});
  auto running = std::async(std::launch::async, [&] { return sync_cloud_replica(*state); });
  // The third run since primary() cleared the log: configuring made two, the dry run and the copy,
  // and this synchronization makes the next. Waiting for it ensures that the disconnect arrives
  // while the engine is at work.
  wait_for_engine_run(*state, 3);
  ASSERT_TRUE(disconnect_cloud_replica(*state).ok());
  auto answer = running.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Cloud replication evidence is unavailable.");
  EXPECT_FALSE(on_disk(*state).cloud_replica.has_value());
  EXPECT_FALSE(item().has_value());
  EXPECT_TRUE(fs::exists(fs::path(bucket_) / "vyr/kopia.repository"));  // the bucket's data stays

  // Nothing configured: the disconnect still saves and asks for the removal.
  const std::size_t writes = secrets_.writes(core::kCloudCredentialAccount);
  ASSERT_TRUE(disconnect_cloud_replica(*state).ok());
  // A removal counts as a write to the item, so one more write shows that the store was asked even
  // with no replica configured.
  EXPECT_EQ(secrets_.writes(core::kCloudCredentialAccount), writes + 1);
}

TEST_F(CloudReplicaTest, FailedFirstSyncStaysConfiguredAndAMissingItemRunsNothing) {
  auto state = primary();
  // The first step lets the dry run succeed and the second fails the copy. The settings are saved
  // between the two, which is why they remain although the command answers with an error.
  script({Step{}, Step{1, "", "upload failed\n"}});
  auto first = configure_cloud_replica(*state, request());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Backup engine: upload failed");
  const auto replica = on_disk(*state).cloud_replica;
  ASSERT_TRUE(replica.has_value());
  ASSERT_TRUE(replica->last_replication.has_value());
  EXPECT_EQ(replica->last_replication->status, "failed");
  EXPECT_EQ(replica->last_replication->message, "Cloud repository needs attention");

  remove_s3_credentials(*state);  // deleted outside Vyr
  // From here a logged run would mean the engine was started without a credential.
  clear_log();
  auto synced = sync_cloud_replica(*state);
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(), "The cloud credential is unavailable in the system keyring.");
  EXPECT_EQ(logged_count(), 0u);
  // The missing credential adds no record of its own: the earlier "failed" one stays unchanged.
  EXPECT_EQ(on_disk(*state).cloud_replica, replica);
}

TEST_F(CloudReplicaTest, SecretsShowInNoAnswerStateFileOrArgument) {
  auto state = primary();
  // Distinctive values, so that finding one in any text can only mean the secret got there.
  const std::string secret = "SECRET-MARKER-5d1c", token = "TOKEN-MARKER-77aa";
  auto configured = configure_cloud_replica(*state, request(secret, token));
  ASSERT_TRUE(configured.ok()) << configured.error();
  auto synced = sync_cloud_replica(*state);
  ASSERT_TRUE(synced.ok());
  // The engine's message reaches the user as part of the error, so this one repeats both secrets
  // to check that they are taken out on the way.
  script({Step{1, "", "denied for " + secret + " and " + token + "\n"}});
  auto failed = sync_cloud_replica(*state);
  ASSERT_FALSE(failed.ok());
  const std::string answers = core::compact_form(*configured) + core::compact_form(*synced) + failed.error();
  const std::string state_file = core::testing::read_file(state->state_file_path);
  std::string args;
  // Only the arguments are searched; the environment is where the engine is meant to receive the
  // credential.
  for (const auto& call : invocations()) args += call.at("args").dump();
  for (const std::string& marker : {secret, token, std::string(kPassphrase)}) {
    EXPECT_EQ(answers.find(marker), std::string::npos) << marker;
    EXPECT_EQ(state_file.find(marker), std::string::npos) << marker;
    EXPECT_EQ(args.find(marker), std::string::npos) << marker;
  }
}

}  // namespace
}  // namespace vyr::copies
