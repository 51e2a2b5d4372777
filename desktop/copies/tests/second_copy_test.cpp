// The second copy: the configure refusals in their order, the disconnect
// that lands during a synchronisation, and the whole path with the stateful
// engine stand-in, checked by reading the replica with the engine itself.
#include <gtest/gtest.h>

#include <future>

#include "protection_support.hpp"
#include "vyr/common/process.hpp"
#include "vyr/copies/second_copy.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/snapshots.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::copies {
namespace {

namespace fs = std::filesystem;
using core::AppConfig;
using core::testing::Step;
using core::testing::Words;

constexpr const char* kPassphrase = "a long passphrase for tests";

class SecondCopyTest : public core::testing::ProtectionTest {};

TEST_F(SecondCopyTest, ConfigureRefusesInCheckOrder) {
  const std::string repo = folder("drive/Vyr Repository");
  const std::string docs = folder("home/Docs");
  const std::string dest = folder("second");
  folder("full/Vyr Repository Replica/old");
  folder("taken");
  core::testing::write_file(dir_ / "taken/Vyr Repository Replica", "a file");
  core::testing::write_file(dir_ / "plain.txt", "a file");
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    std::optional<std::string> second;
    std::string destination;
    std::string sentence;
  };
  const std::string d = dir_.string();
  const std::vector<Case> cases = {
      {"already connected, even without a primary", std::nullopt, dest + "/Vyr Repository Replica", dest,
       "A second-copy destination is already connected."},
      {"no primary", std::nullopt, std::nullopt, dest, "Create the primary encrypted repository first."},
      {"gone", repo, std::nullopt, d + "/missing", "The selected second-copy destination is no longer available."},
      {"not a folder", repo, std::nullopt, d + "/plain.txt", "The selected second-copy destination is not a folder."},
      {"the primary itself", repo, std::nullopt, repo, "The second copy must be outside the primary repository."},
      {"inside a protected folder", repo, std::nullopt, docs,
       "A protected folder and the backup repository cannot contain each other."},
      {"replica name taken by a file", repo, std::nullopt, d + "/taken", "Not a directory (os error 20)"},
      {"replica not empty", repo, std::nullopt, d + "/full",
       d + "/full/Vyr Repository Replica already exists and is not empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config;
    config.repository_path = c.primary;
    config.secondary_repository_path = c.second;
    config.sources = {docs};
    auto state = make_state(config);
    auto answer = configure_secondary_repository(*state, c.destination);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(logged_count(), 0u);
    EXPECT_FALSE(fs::exists(state->state_file_path));
  }
  EXPECT_FALSE(fs::exists(dest + "/Vyr Repository Replica"));
}

TEST_F(SecondCopyTest, FolderBesideThePrimaryAndAnEmptyReplicaAreAccepted) {
  AppConfig config;
  config.repository_path = folder("drive/Vyr Repository");
  const std::string replica = folder("drive/Vyr Repository Replica");  // existing and empty
  auto state = make_state(config);
  script({Step{1, "", "destination full\n"}, Step{}});

  auto first = configure_secondary_repository(*state, dir_.string() + "/drive/.");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Backup engine: destination full");
  // Stays configured with its failed record; the next run repairs it.
  AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.secondary_repository_path, replica);
  ASSERT_TRUE(saved.last_replication.has_value());
  EXPECT_EQ(saved.last_replication->status, "failed");
  EXPECT_EQ(saved.last_replication->message, "Secondary repository needs attention");

  auto again = sync_secondary_repository(*state);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->status, "completed");
  EXPECT_EQ(again->message, "Secondary repository synchronized");
  EXPECT_EQ(on_disk(*state).last_replication, *again);
  EXPECT_EQ(engine_words(*state), (std::vector<Words>(2, {"repository", "sync-to", "filesystem",
                                                          "--path=" + replica, "--delete"})));
}

TEST_F(SecondCopyTest, DisconnectDuringASyncLeavesNoRecord) {
  AppConfig config;
  config.repository_path = folder("drive/Vyr Repository");
  config.secondary_repository_path = folder("second/Vyr Repository Replica");
  auto state = make_state(config);
  script({Step{0, "", "", 1500}});

  auto running = std::async(std::launch::async, [&] { return sync_secondary_repository(*state); });
  wait_for_engine_run(*state, 1);
  ASSERT_TRUE(disconnect_secondary_repository(*state).ok());
  auto answer = running.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Add a second-copy destination first.");
  const AppConfig saved = on_disk(*state);
  EXPECT_FALSE(saved.secondary_repository_path.has_value());
  EXPECT_FALSE(saved.last_replication.has_value());
  EXPECT_TRUE(fs::exists(dir_ / "second/Vyr Repository Replica"));  // the data stays
}

TEST_F(SecondCopyTest, ConfigureKeepsWhatADirectCommandChangedMeanwhile) {
  AppConfig config;
  config.repository_path = folder("drive/Vyr Repository");
  auto state = make_state(config);
  const std::string docs = folder("home/Docs");
  script({Step{0, "", "", 1500}});
  auto running = std::async(std::launch::async, [&] { return configure_secondary_repository(*state, folder("second")); });
  wait_for_engine_run(*state, 1);
  ASSERT_TRUE(core::add_source(*state, docs).ok());
  ASSERT_TRUE(running.get().ok());
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.sources, (std::vector<std::string>{docs}));
  EXPECT_EQ(saved.last_replication->status, "completed");
}

// The replica's records read as the record writers of the state file expect:
// unknown keys skipped, a repeated key refused.
TEST(ReplicationRecordReader, UnknownKeysSkippedRepeatedKeysRefused) {
  const std::string record = R"({"replicatedAt":"2026-01-02T03:04:05+00:00","status":"completed","message":"m")";
  const std::string cloud = R"({"provider":"s3","endpoint":"e","region":"","bucket":"bkt","prefix":"p/",)"
                            R"("configuredAt":"2026-01-02T03:04:05+00:00")";
  struct Case {
    std::string key;
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"lastReplication", record + "}", true},
      {"lastReplication", record + R"(,"later":1})", true},
      {"lastReplication", record + R"(,"status":"failed"})", false},
      {"lastReplication", R"({"status":"completed","message":"m"})", false},
      {"cloudReplica", cloud + R"(,"extra":[1]})", true},
      {"cloudReplica", cloud + R"(,"bucket":"b2"})", false},
      {"cloudReplica", cloud + R"(,"lastReplication":)" + record + R"(,"x":2}})", true},
      {"cloudReplica", cloud + R"(,"lastReplication":)" + record + R"(,"message":"n"}})", false},
  };
  const std::string base = core::to_json(AppConfig{}).dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::string doc = base;
    const std::string slot = "\"" + c.key + "\":null";
    ASSERT_NE(doc.find(slot), std::string::npos);
    doc.replace(doc.find(slot), slot.size(), "\"" + c.key + "\":" + c.value);
    EXPECT_EQ(core::parse_config(doc).ok(), c.valid);
  }
}

class SecondCopyEndToEnd : public core::testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    const std::string home = folder("home");
    env_.set("HOME", home).unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME");
    env_.set("VYR_FAKE_KOPIA_KEYRING", (dir_ / "keyring.json").string());
    script({});
  }

  // The engine run against the replica through a configuration file of its
  // own, as a user restoring from the second drive would.
  std::string on_replica(const fs::path& replica_config, Words words) {
    words.push_back("--config-file=" + replica_config.string());
    process::Command command{core::testing::stand_in_engine(), words, {{"KOPIA_PASSWORD", kPassphrase}}, {}, false};
    auto run = process::run_capture(command);
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return "";
    EXPECT_TRUE(run->exit.success()) << run->err;
    return run->out;
  }
};

TEST_F(SecondCopyEndToEnd, ReplicaHoldsTheSameVerifiableRecoveryPoints) {
  const std::string docs = folder("home/Documents");
  core::testing::write_file(docs + "/report.txt", "quarterly report\n");
  auto state = make_state();
  ASSERT_TRUE(core::configure_repository(*state, folder("home/Backup"), kPassphrase).ok());
  ASSERT_TRUE(core::add_source(*state, docs).ok());
  ASSERT_TRUE(core::run_backup(*state).ok());

  const std::string dest = folder("media/usb");
  auto replica = configure_secondary_repository(*state, dest);
  ASSERT_TRUE(replica.ok()) << replica.error();
  EXPECT_EQ(*replica, dest + "/Vyr Repository Replica");
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.secondary_repository_path, *replica);
  EXPECT_EQ(saved.last_replication->status, "completed");

  auto engine_config = json::Json::parse(core::testing::read_file(state->engine_config_path));
  engine_config["storage"]["config"]["path"] = *replica;
  const fs::path replica_config = dir_ / "replica.config";
  core::testing::write_file(replica_config, engine_config.dump());
  auto primary = on_replica(state->engine_config_path, {"snapshot", "list", "--json"});
  auto copied = on_replica(replica_config, {"snapshot", "list", "--json"});
  auto primary_points = core::parse_snapshots(primary);
  auto copied_points = core::parse_snapshots(copied);
  ASSERT_TRUE(primary_points.ok() && copied_points.ok());
  ASSERT_EQ(copied_points->size(), 1u);
  EXPECT_EQ(*copied_points, *primary_points);
  const std::string verified = on_replica(
      replica_config, {"snapshot", "verify", copied_points->at(0).id, "--verify-files-percent=100", "--json"});
  EXPECT_EQ(json::Json::parse(verified)["errorCount"], 0);
}

}  // namespace
}  // namespace vyr::copies
