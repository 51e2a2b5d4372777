// End to end in a temporary home, with the stateful engine stand-in as a real
// child process: create the repository, protect two folders, set the policy,
// back up, list and verify; then damage the store and verify again.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "protection_support.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/policy.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/snapshots.hpp"
#include "vyr/core/sources.hpp"
#include "vyr/core/verification.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using testing::Words;
using Texts = std::vector<std::string>;

constexpr const char* kPassphrase = "a long passphrase for tests";

// What Python's json module reads from the state file: the activity's
// (trigger, status) pairs and lastVerification's snapshotIds.
std::string python_view(const fs::path& state_file) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(\" \".join(a[\"trigger\"]+\":\"+a[\"status\"] for a in d[\"activity\"])); "
      "print(\" \".join(d[\"lastVerification\"][\"snapshotIds\"]))' '" +
      state_file.string() + "'";
  return testing::shell_output(cmd);
}

class ProtectionEndToEnd : public testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    // The engine keeps its default configuration under the home folder.
    home_ = folder("home");
    env_.set("HOME", home_).unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME");
    // The stand-in's keyring, outside the repository and the engine's files.
    env_.set("VYR_FAKE_KOPIA_KEYRING", (dir_ / "keyring.json").string());
    script({});  // no scripted answers: the stateful engine does the work
  }
  static Words folder_policy(const std::string& folder) {
    return {"policy",          "set",           folder,           "--ignore-cache-dirs=true",
            "--keep-latest=3", "--keep-hourly=0", "--keep-daily=7", "--keep-weekly=4",
            "--keep-monthly=3", "--keep-annual=0", "--add-ignore=*.tmp", "--add-ignore=cache/"};
  }

  std::string home_;
};

TEST_F(ProtectionEndToEnd, CreateProtectBackUpListVerifyThenDetectDamage) {
  const std::string docs = folder("home/Documents");
  const std::string pics = folder("home/Pictures");
  folder("home/Documents/sub");
  folder("home/Pictures/cache");
  testing::write_file(docs + "/report.txt", "quarterly report\n");
  testing::write_file(docs + "/sub/notes.md", "notes, first draft\n");
  testing::write_file(docs + "/scratch.tmp", "excluded by pattern");
  testing::write_file(pics + "/cat.jpg", std::string("\xff\xd8\xff\xe0 jpeg bytes", 15));
  testing::write_file(pics + "/cache/thumb.bin", "excluded folder");
  const std::uint64_t kept_bytes = 17 + 19 + 15;
  const std::string backup = folder("home/Backup");
  auto state = make_state();

  auto repository = configure_repository(*state, backup, kPassphrase);
  ASSERT_TRUE(repository.ok()) << repository.error();
  ASSERT_TRUE(add_source(*state, pics).ok());
  auto sources = add_source(*state, docs);
  ASSERT_TRUE(sources.ok()) << sources.error();
  EXPECT_EQ(*sources, (Texts{docs, pics}));
  auto policy = set_policy(*state, "space-saver", {" *.tmp ", "", "cache/", "*.tmp"});
  ASSERT_TRUE(policy.ok()) << policy.error();

  auto backed_up = run_backup(*state);
  ASSERT_TRUE(backed_up.ok()) << backed_up.error();
  ASSERT_EQ(backed_up->size(), 2u);
  std::vector<SnapshotRecord> listed;
  {
    auto permit = state->operation_lock.acquire();
    auto list = list_snapshots_internal(*state, permit);
    ASSERT_TRUE(list.ok()) << list.error();
    listed = *list;
  }
  EXPECT_EQ(listed, *backed_up);
  EXPECT_EQ(listed[0].source_path, pics);  // backed up last, so newest
  EXPECT_EQ(listed[1].source_path, docs);
  EXPECT_EQ(listed[1].file_count, 2u);  // scratch.tmp excluded
  EXPECT_EQ(listed[0].file_count, 1u);  // cache/ excluded
  const std::string docs_id = listed[1].id;
  const std::string pics_id = listed[0].id;

  auto verified = verify_latest(*state);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->snapshot_id, pics_id);
  EXPECT_EQ(verified->snapshot_ids, (Texts{docs_id, pics_id}));
  EXPECT_EQ(verified->files_checked, 3u);
  EXPECT_EQ(verified->bytes_checked, kept_bytes);
  EXPECT_EQ(verified->error_count, 0u);

  // state.json: two completed jobs, and the verification covering both.
  const AppConfig saved = on_disk(*state);
  ASSERT_EQ(saved.activity.size(), 2u);
  EXPECT_EQ(saved.activity[0].trigger, "manual-verification");
  EXPECT_EQ(saved.activity[1].trigger, "manual");
  for (const auto& job : saved.activity) EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(saved.last_verification, *verified);
  EXPECT_EQ(saved.repository_path, backup + "/Vyr Repository");
  EXPECT_EQ(saved.exclusions, (Texts{"*.tmp", "cache/"}));
  EXPECT_EQ(python_view(state->state_file_path),
            "manual-verification:completed manual:completed\n" + docs_id + " " + pics_id + "\n");
  EXPECT_EQ(testing::read_file(state->state_file_path).find(kPassphrase), std::string::npos);

  // Policies name each folder with the user and host names the engine
  // recorded in its configuration when the repository was created.
  const auto engine_config = json::Json::parse(testing::read_file(state->engine_config_path));
  const std::string owner =
      engine_config["username"].get<std::string>() + "@" + engine_config["hostname"].get<std::string>() + ":";
  // The engine saw exactly these command lines, in this order.
  const std::vector<Words> expected = {
      {"repository", "create", "filesystem", "--path=" + backup + "/Vyr Repository",
       "--cache-directory=" + state->engine_cache_dir.string(), "--persist-credentials", "--no-check-for-updates",
       "--description=Vyr local recovery repository"},
      // set_policy
      {"policy", "set", owner + docs, "--clear-ignore"},
      folder_policy(owner + docs),
      {"policy", "set", owner + pics, "--clear-ignore"},
      folder_policy(owner + pics),
      // run_backup
      {"policy", "set", owner + docs, "--clear-ignore"},
      folder_policy(owner + docs),
      {"snapshot", "create", docs, "--json", "--description=Vyr protected snapshot"},
      {"policy", "set", owner + pics, "--clear-ignore"},
      folder_policy(owner + pics),
      {"snapshot", "create", pics, "--json", "--description=Vyr protected snapshot"},
      {"snapshot", "list", "--json"},
      // the list
      {"snapshot", "list", "--json"},
      // verify_latest
      {"snapshot", "list", "--json"},
      {"snapshot", "verify", docs_id, "--verify-files-percent=100", "--json"},
      {"snapshot", "verify", pics_id, "--verify-files-percent=100", "--json"},
  };
  EXPECT_EQ(engine_words(*state), expected);
  const auto calls = invocations();
  ASSERT_EQ(calls.size(), expected.size());
  // The passphrase went to the engine once; every later command found it in
  // the keyring because it asked there.
  EXPECT_EQ(calls[0]["env"].value("KOPIA_PASSWORD", ""), kPassphrase);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) {
      EXPECT_FALSE(calls[i]["env"].contains("KOPIA_PASSWORD")) << i;
    }
    const auto args = calls[i]["args"].get<Words>();
    EXPECT_EQ(std::count(args.begin(), args.end(), "--use-keyring"), 1) << i;
  }
  EXPECT_FALSE(fs::exists(state->engine_config_path.string() + ".kopia-password"));
  EXPECT_NE(testing::read_file(dir_ / "keyring.json").find(kPassphrase), std::string::npos);

  // Damage the stored copy of report.txt: the next verification fails with
  // the content-errors sentence and keeps the earlier record.
  bool damaged = false;
  for (const auto& entry : fs::recursive_directory_iterator(*repository + "/objects")) {
    if (entry.is_regular_file() && testing::read_file(entry.path()) == "quarterly report\n") {
      testing::write_file(entry.path(), "quarterly rep0rt\n");
      damaged = true;
    }
  }
  ASSERT_TRUE(damaged) << "no stored object holds report.txt";
  // The engine exits 1 for its findings and still reports them.
  auto failed = verify_latest(*state);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Verification found 1 content errors. The recovery points are not marked recoverable.");
  const AppConfig after = on_disk(*state);
  EXPECT_EQ(after.last_verification, *verified);
  EXPECT_EQ(*read_config(*state)->last_verification, *verified);
  ASSERT_EQ(after.activity.size(), 3u);
  EXPECT_EQ(after.activity[0].trigger, "manual-verification");
  EXPECT_EQ(after.activity[0].status, "failed");
  EXPECT_EQ(after.activity[0].message, failed.error());
  // The list, both verifies, and the list read again after the failed one.
  EXPECT_EQ(engine_words(*state).size(), expected.size() + 4);
}

TEST_F(ProtectionEndToEnd, CopiesOfOneFileVerifyAndAVanishedPointIsNamed) {
  const std::string docs = folder("home/Copies");
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) testing::write_file(docs + "/" + name, "same bytes\n");
  auto state = make_state();
  auto repository = configure_repository(*state, folder("drive"), kPassphrase);
  ASSERT_TRUE(repository.ok()) << repository.error();
  ASSERT_TRUE(add_source(*state, docs).ok());
  auto backed_up = run_backup(*state);
  ASSERT_TRUE(backed_up.ok()) << backed_up.error();
  // One stored object, read once (snapshot/snapshotfs/snapshot_tree_walker.go
  // alreadyProcessed), against three files of the summary.
  auto verified = verify_latest(*state);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->files_checked, 1u);
  EXPECT_EQ(verified->bytes_checked, 11u);

  // The point leaves the repository after the list was read.
  auto listed = run_kopia(*state, {"snapshot", "list", "--json"});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_TRUE(fs::remove(*repository + "/snapshots/" + backed_up->front().id + ".json"));
  script({testing::answer(*listed)});
  clear_log();
  auto gone = verify_latest(*state);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "The recovery point of " + docs + " was removed from the repository before Vyr could verify it.");
  EXPECT_EQ(engine_words(*state).size(), 3u);  // the list, the verify, the list read again
  EXPECT_EQ(on_disk(*state).last_verification, *verified);
}

TEST_F(ProtectionEndToEnd, FoldersWithAtSignsAndColonsKeepTheirPolicies) {
  const Texts names = {"a:b", "a@b", "mail@", "x:y@z", "x@y:z"};  // in the order sources keep
  Texts folders;
  for (const auto& name : names) {
    folders.push_back(folder("home/" + name));
    testing::write_file(folders.back() + "/keep.txt", "kept");
    testing::write_file(folders.back() + "/drop.tmp", "excluded");
  }
  AppConfig config;
  config.exclusions = {"*.tmp"};
  auto state = make_state(config);
  ASSERT_TRUE(configure_repository(*state, folder("drive"), kPassphrase).ok());
  for (const auto& f : folders) ASSERT_TRUE(add_source(*state, f).ok());
  // The run sets each folder's policy before its snapshot.
  auto backed_up = run_backup(*state);
  ASSERT_TRUE(backed_up.ok()) << backed_up.error();
  ASSERT_EQ(backed_up->size(), folders.size());
  // Each folder's snapshot skipped drop.tmp: its policy reached it.
  for (const auto& point : *backed_up) {
    SCOPED_TRACE(point.source_path);
    EXPECT_EQ(point.file_count, 1u);
  }

  // Once the engine records a user name holding "@", only the folder a
  // path alone names reaches the engine; the next is refused.
  auto engine_config = json::Json::parse(testing::read_file(state->engine_config_path));
  engine_config["username"] = "ann@work";
  testing::write_file(state->engine_config_path, engine_config.dump());
  clear_log();
  auto refused = set_policy(*state, "balanced", {"*.tmp"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Vyr cannot name " + folders[1] +
                                 " to the backup engine unambiguously, so its exclusions and retention cannot be "
                                 "applied.");
  const auto words = engine_words(*state);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (Words{"policy", "set", folders[0], "--clear-ignore"}));
  EXPECT_EQ(on_disk(*state).retention, RetentionPolicy::defaults());
}

}  // namespace
}  // namespace vyr::core
