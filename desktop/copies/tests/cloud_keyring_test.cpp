// The offsite copy over the real system keyring: a gnome-keyring in a
// private D-Bus session (run through testing/keyring/with-keyring.sh), the
// item read back with secret-tool, which we did not write.
#include <gtest/gtest.h>

#include "cloud_support.hpp"
#include "protection_support.hpp"
#include "vyr/common/process.hpp"
#include "vyr/copies/cloud_replica.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/s3_credentials.hpp"
#include "vyr/core/sources.hpp"
#include "vyr/platform/keyring_secret_store.hpp"

namespace vyr::copies {
namespace {

namespace fs = std::filesystem;
using core::testing::Words;

class CloudKeyring : public core::testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    env_.set("VYR_FAKE_KOPIA_KEYRING", (dir_ / "engine-keyring.json").string());
    env_.set("VYR_FAKE_KOPIA_S3_ROOT", (dir_ / "s3").string());
    script({});
  }

  // secret-tool's answer for the item: its exit status and what it printed.
  static std::pair<bool, std::string> lookup() {
    process::Command c{"/usr/bin/secret-tool",
                       {"lookup", "service", core::cloud_credential_service(), "username", core::kCloudCredentialAccount},
                       {},
                       {}};
    auto r = process::run_capture(c);
    EXPECT_TRUE(r.ok());
    // A secret-tool that could not be run fails the test above, so a false answer is not mistaken
    // for an absent item.
    if (!r.ok()) return {false, ""};
    return {r->exit.success(), r->out};
  }

  // The services hold a plain pointer to this store; as a fixture member it outlives the AppState
  // local to the test.
  platform::KeyringSecretStore keyring_store_;
};

TEST_F(CloudKeyring, CredentialLivesInTheSystemKeyringOnly) {
  const fs::path bucket = dir_ / "s3/s3.example.test/bucket";
  fs::create_directories(bucket);
  core::DesktopServices services;
  services.secret_store = &keyring_store_;
  fs::create_directories(dir_ / "data");
  core::AppState state(core::AppPaths::under(dir_ / "data", dir_ / "cache"), {}, core::testing::stand_in_engine(),
                       time::system_clock(), keyring_, services);
  const std::string docs = folder("Documents");
  core::testing::write_file(docs + "/report.txt", "quarterly report\n");
  ASSERT_TRUE(core::configure_repository(state, folder("Backup"), "a long passphrase for tests").ok());
  ASSERT_TRUE(core::add_source(state, docs).ok());
  ASSERT_TRUE(core::run_backup(state).ok());
  // Drops the engine runs of the setup, so that the list compared below holds just the dry run and
  // the copy.
  clear_log();

  env_.set("AWS_SESSION_TOKEN", "inherited-token");
  // The secret keeps its edge spaces, the access key loses them, and a token of two blanks counts
  // as none: the item below holds "AKIA", " secret key " and null.
  auto configured = configure_cloud_replica(state, testing::request(" secret key ", std::string("  "), "  AKIA  "));
  ASSERT_TRUE(configured.ok()) << configured.error();
  EXPECT_EQ(configured->last_replication->status, "completed");

  const Words run = {"repository", "sync-to",  "s3", "--bucket=bucket", "--endpoint=s3.example.test",
                     "--region=",  "--prefix=vyr/"};
  Words dry = run;
  dry.push_back("--dry-run");
  EXPECT_EQ(engine_words(state), (std::vector<Words>{dry, run}));
  testing::expect_key_pair_only(invocations(), "AKIA", " secret key ");
  auto [found, data] = lookup();
  ASSERT_TRUE(found);
  EXPECT_EQ(data, R"({"accessKey":"AKIA","secretAccessKey":" secret key ","sessionToken":null})");
  EXPECT_EQ(core::testing::read_file(bucket / "vyr/kopia.repository"),
            core::testing::read_file(dir_ / "Backup/Vyr Repository/kopia.repository"));
  EXPECT_TRUE(fs::is_directory(bucket / "vyr/snapshots"));

  ASSERT_TRUE(disconnect_cloud_replica(state).ok());
  EXPECT_FALSE(lookup().first);
}

}  // namespace
}  // namespace vyr::copies
