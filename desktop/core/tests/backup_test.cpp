// The backup run against scripted engine answers: order of work, failures,
// cancellation and the two copies.
#include <gtest/gtest.h>

#include <future>

#include "protection_support.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/copies_hooks.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using testing::engine_list;
using testing::engine_snapshot;
using testing::answer;
using testing::Step;
using testing::Words;
using namespace std::chrono_literals;

// Scripted steps answer the engine runs by position. Each protected folder takes three runs, so
// with A and B steps 0 to 2 belong to A, 3 to 5 to B, step 6 is the recovery-point list, and
// copies come after the list. Adding a run to the backup shifts every later index used in these
// tests.
class BackupTest : public testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    repo_ = folder("drive/Vyr Repository");
    a_ = folder("home/A");
    b_ = folder("home/B");
    c_ = folder("home/C");
  }
  // The retention numbers and the exclusion must agree with folder_words: 3, 0, 7, 4, 3, 0 become
  // keep-latest=3, keep-hourly=0, keep-daily=7, keep-weekly=4, keep-monthly=3 and keep-annual=0.
  // Change both together.
  AppConfig config_for(std::vector<std::string> sources) {
    AppConfig c;
    c.repository_path = repo_;
    c.sources = std::move(sources);
    c.exclusions = {"*.tmp"};
    c.retention = RetentionPolicy{"space-saver", 3, 0, 7, 4, 3, 0};
    return c;
  }
  // The three runs for one folder, in the order they must happen. The ignore list is cleared first
  // because --add-ignore only adds, so a pattern dropped from the configuration would otherwise
  // stay in force. The snapshot comes last so that it is taken under the new policy.
  static std::vector<Words> folder_words(const std::string& folder) {
    return {{"policy", "set", folder, "--clear-ignore"},
            {"policy", "set", folder, "--ignore-cache-dirs=true", "--keep-latest=3", "--keep-hourly=0",
             "--keep-daily=7", "--keep-weekly=4", "--keep-monthly=3", "--keep-annual=0", "--add-ignore=*.tmp"},
            {"snapshot", "create", folder, "--json", "--description=Vyr protected snapshot"}};
  }
  // A default Step is a run that exits 0 and prints nothing. Tests then alter single steps by
  // index, for example to delay the snapshot.
  static std::vector<Step> ok_steps(std::size_t n) { return std::vector<Step>(n, Step{}); }
  // Recovery points that ended after the job began (the engine's clock is
  // the machine's; these times lie ahead of any test run).
  std::string list_ab() const {
    // The engine answers with the older point first: a1 ends at 09:00 and b1 at 09:05. A
    // newest-first result therefore has to reverse this order.
    return engine_list({engine_snapshot("a1", a_, "2100-03-01T09:00:00Z"),
                        engine_snapshot("b1", b_, "2100-03-01T09:05:00Z")});
  }
  // The half second in the time is deliberate input: the check for a new recovery point has to
  // read fractional seconds too.
  std::string list_a() const { return engine_list({engine_snapshot("a1", a_, "2100-03-01T09:00:00.5Z")}); }

  std::string repo_, a_, b_, c_;
};

TEST_F(BackupTest, BacksUpEachFolderThenListsNewestFirst) {
  auto state = make_state(config_for({a_, b_}));
  // Two folders at three runs each make six plain steps; the list answer added next is the
  // seventh.
  auto steps = ok_steps(6);
  steps.push_back(answer(list_ab()));
  script(steps);
  auto list = run_backup(*state);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "b1");
  EXPECT_EQ((*list)[1].id, "a1");

  std::vector<Words> expected = folder_words(a_);
  for (auto& w : folder_words(b_)) expected.push_back(w);
  expected.push_back({"snapshot", "list", "--json"});
  // The whole sequence is compared, so an extra, missing or reordered engine run fails here, and
  // so does listing before the last folder is done.
  EXPECT_EQ(engine_words(*state), expected);
  // The repository password must not travel in the environment of the recorded runs.
  for (const auto& call : invocations()) EXPECT_FALSE(call["env"].contains("KOPIA_PASSWORD"));

  const AppConfig saved = on_disk(*state);
  ASSERT_EQ(saved.activity.size(), 1u);
  EXPECT_EQ(saved.activity[0].trigger, "manual");
  EXPECT_EQ(saved.activity[0].status, "completed");
  EXPECT_EQ(saved.activity[0].message, "Snapshot and requested replica synchronization completed");
  // The job slot has to be empty again once run_backup returns.
  EXPECT_FALSE((**state->active_job.lock()).has_value());
}

// Each row must end with its sentence both returned to the caller and saved in the activity entry.
// Rows with 0 runs show that a refusal before the first engine run is recorded as a failed job as
// well.
TEST_F(BackupTest, Failures) {
  struct Case {
    const char* name;
    std::function<AppConfig()> config;
    std::vector<Step> steps;
    // How many engine runs happen before the job gives up; this pins the step at which it stops.
    std::size_t runs;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"no repository",
       [&] {
         auto c = config_for({a_});
         c.repository_path.reset();
         return c;
       },
       {},
       0,
       "Choose and create a backup destination first."},
      {"drive unplugged, checked before the folders",
       [&] {
         // Both faults are present here, no drive and no folders. The drive sentence wins, which
         // fixes the order of the two checks.
         auto c = config_for({});
         c.repository_path = (dir_ / "unplugged").string();
         return c;
       },
       {},
       0,
       "The backup drive is not connected. Reconnect it and try again."},
      {"no protected folder", [&] { return config_for({}); }, {}, 0, "Choose at least one protected folder first."},
      {"second of three folders removed",
       [&] {
         // A exists and is backed up with its three runs, then the missing second folder ends the
         // job. C is available but never reached, or the count would be 6.
         auto c = config_for({a_, (dir_ / "home/removed").string(), c_});
         return c;
       },
       ok_steps(3),
       3,
       "The selected protected folder is no longer available."},
      {"policy fails", [&] { return config_for({a_}); }, {{1, "", "policy refused\n"}}, 1,
       "Backup engine: policy refused"},
      {"snapshot fails", [&] { return config_for({a_, b_}); }, {{}, {}, {1, "", "cannot snapshot\n  \n"}}, 3,
       "Backup engine: cannot snapshot"},
      {"list unreadable", [&] { return config_for({a_}); }, {{}, {}, {}, answer("[{\"id\":1}]")}, 4,
       "Vyr could not understand the snapshot history."},
      // Every run exits 0, but the engine saved nothing for B: its only
      // recovery point is older than the job, or there is none at all.
      {"no new recovery point for a folder",
       [&] { return config_for({a_, b_}); },
       [&] {
         // Six successful runs and the list make 7, so the job learns that B has no new point only
         // after reading the list. The point for A, dated 2100, passes the same check.
         auto steps = ok_steps(6);
         steps.push_back(answer(engine_list({engine_snapshot("a1", a_, "2100-03-01T09:00:00Z"),
                                             engine_snapshot("b0", b_, "2020-03-01T09:05:00Z")})));
         return steps;
       }(),
       7, "The backup engine finished without a new recovery point for " + b_ + "."},
      {"no recovery point at all", [&] { return config_for({a_}); }, [&] {
         // An empty array is a readable list, so this row gets past the parser that refuses the
         // numeric id above and fails on the missing point for A instead.
         auto steps = ok_steps(3);
         steps.push_back(answer("[]"));
         return steps;
       }(),
       4, "The backup engine finished without a new recovery point for " + a_ + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_state(c.config());
    // The rows share one log, so it is emptied before each run; otherwise logged_count would
    // include the runs of earlier rows.
    clear_log();
    script(c.steps);
    auto list = run_backup(*state);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), c.sentence);
    EXPECT_EQ(logged_count(), c.runs);
    const AppConfig saved = on_disk(*state);
    ASSERT_EQ(saved.activity.size(), 1u);
    EXPECT_EQ(saved.activity[0].status, "failed");
    EXPECT_EQ(saved.activity[0].message, c.sentence);
    // A failed job is closed with an end time.
    EXPECT_TRUE(saved.activity[0].ended_at.has_value());
  }
}

TEST_F(BackupTest, RunsOnTheConfigurationCopiedAtItsStart) {
  auto state = make_state(config_for({a_}));
  auto steps = ok_steps(3);
  steps[2].delay_ms = 1000;  // the snapshot of A
  steps.push_back(answer(list_a()));
  script(steps);
  // std::launch::async forces a separate thread. A deferred task would not start until get(), and
  // the wait for the third engine run below would have nothing to wait for.
  auto running = std::async(std::launch::async, [&] { return run_backup(*state); });
  // By the third run the job is already working from its own copy of the configuration, and the
  // one-second delay leaves time to add B while A is still being saved.
  wait_for_engine_run(*state, 3);
  auto added = add_source(*state, b_);
  ASSERT_TRUE(added.ok()) << added.error();
  auto list = running.get();
  ASSERT_TRUE(list.ok()) << list.error();
  // Three runs for A and one list; including B would have made 7.
  EXPECT_EQ(logged_count(), 4u);  // B was not backed up by this run
  // ...but its addition survived the job's own saves.
  EXPECT_EQ(on_disk(*state).sources, (std::vector<std::string>{a_, b_}));
  // The configuration in memory is checked besides the file, since a job saving its starting copy
  // whole would lose B from either.
  EXPECT_EQ(read_config(*state)->sources, (std::vector<std::string>{a_, b_}));
}

// A request that finds no engine process only sets the flag; the run stops
// before the next folder.
TEST_F(BackupTest, CancelBetweenFolders) {
  auto state = make_state(config_for({a_, b_}));
  auto steps = ok_steps(6);
  steps[2].delay_ms = 1000;
  script(steps);
  auto running = std::async(std::launch::async, [&] { return run_backup(*state); });
  wait_for_engine_run(*state, 3);
  // The flag is set directly instead of through cancel_active_job, so the snapshot of A is left to
  // finish. The job must then notice the flag by itself before it starts on B.
  state->cancel_requested.store(true, std::memory_order_release);
  auto list = running.get();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), sentences::kJobCancelled);
  // Only the three runs for A: neither B nor the recovery-point list is started after the request.
  EXPECT_EQ(engine_words(*state), folder_words(a_));
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.activity.at(0).status, "cancelled");
  EXPECT_EQ(saved.activity.at(0).message, sentences::kJobCancelled);
}

TEST_F(BackupTest, CancelDuringAnEngineRun) {
  auto state = make_state(config_for({a_, b_}));
  auto steps = ok_steps(6);
  // The delay is twice the 10 seconds allowed below, so the job can be ready in time only if the
  // engine process was really stopped, not waited out.
  steps[2].delay_ms = 20000;
  script(steps);
  auto running = std::async(std::launch::async, [&] { return run_backup(*state); });
  wait_for_engine_run(*state, 3);
  ASSERT_TRUE(cancel_active_job(*state).ok());
  // Should this fail, the future's destructor still waits for the thread. It runs before state is
  // destroyed because running was declared later.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the engine was not stopped";
  auto list = running.get();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), sentences::kJobCancelled);
  // The stopped snapshot counts as the third run; nothing follows it.
  EXPECT_EQ(logged_count(), 3u);
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.activity.at(0).status, "cancelled");
  EXPECT_TRUE(state->engine_child.empty());
}

TEST_F(BackupTest, FailingSecondCopyEndsTheJobBeforeTheOffsiteCopy) {
  auto config = config_for({a_});
  const std::string second = folder("second/Vyr Repository Replica");
  config.secondary_repository_path = second;
  config.cloud_replica = CloudReplicaConfig{"s3", "s3.example.test", "", "bucket", "vyr/", "t", std::nullopt};
  auto state = make_state(config);
  // A usable credential is in place, so the offsite copy is held back by the failed second copy
  // and not by its own setup.
  keep_cloud_credential("AKIA", "secret-key", std::nullopt);
  auto steps = ok_steps(3);
  steps.push_back(answer(list_a()));
  steps.push_back({1, "", "destination full\n"});
  script(steps);

  auto list = run_backup(*state);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "Backup engine: destination full");
  // Zero reads show that the job ended before it even asked the keyring for the cloud credential.
  EXPECT_EQ(secrets_.reads(kCloudCredentialAccount), 0u);
  const auto words = engine_words(*state);
  ASSERT_EQ(words.size(), 5u);
  // Step 4, after three folder runs and the list. The path holds spaces and must still arrive as
  // one argument.
  EXPECT_EQ(words[4], (Words{"repository", "sync-to", "filesystem", "--path=" + second, "--delete"}));

  const AppConfig saved = on_disk(*state);
  ASSERT_TRUE(saved.last_replication.has_value());
  EXPECT_EQ(saved.last_replication->status, "failed");
  EXPECT_EQ(saved.last_replication->message, "Secondary repository needs attention");
  // The offsite copy was not tried, so it gets no status of its own, not even a failed one.
  EXPECT_FALSE(saved.cloud_replica->last_replication.has_value());
  EXPECT_EQ(saved.activity.at(0).status, "failed");
  // The engine's own words go to the activity entry, while last_replication keeps a general
  // message.
  EXPECT_EQ(saved.activity.at(0).message, "Backup engine: destination full");
}

TEST_F(BackupTest, BothCopiesSynchroniseAfterTheList) {
  auto config = config_for({a_});
  const std::string second = folder("second/Vyr Repository Replica");
  config.secondary_repository_path = second;
  config.cloud_replica = CloudReplicaConfig{"s3", "s3.example.test", "eu-1", "bucket", "vyr/", "t", std::nullopt};
  auto state = make_state(config);
  keep_cloud_credential("AKIA", "secret-key", std::string("token"));
  auto steps = ok_steps(3);
  // Only A is protected, yet the answer also holds a point for B. The size of 2 below shows that
  // the returned list is not narrowed to the configured folders.
  steps.push_back(answer(list_ab()));
  steps.push_back({});
  steps.push_back({});
  script(steps);

  auto list = run_backup(*state);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 2u);  // the list read before the copies
  const auto calls = invocations();
  const auto words = engine_words(*state);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[4], (Words{"repository", "sync-to", "filesystem", "--path=" + second, "--delete"}));
  // Unlike the copy to a folder, the S3 copy is expected without --delete.
  EXPECT_EQ(words[5], (Words{"repository", "sync-to", "s3", "--bucket=bucket", "--endpoint=s3.example.test",
                             "--region=eu-1", "--prefix=vyr/"}));
  // The keys are passed in the environment; the exact argument list above leaves no room for them
  // on the command line.
  EXPECT_EQ(calls[5]["env"].value("AWS_ACCESS_KEY_ID", ""), "AKIA");
  EXPECT_EQ(calls[5]["env"].value("AWS_SECRET_ACCESS_KEY", ""), "secret-key");
  EXPECT_EQ(calls[5]["env"].value("AWS_SESSION_TOKEN", ""), "token");
  // The local copy ran just before and must not be handed the cloud secret.
  EXPECT_FALSE(calls[4]["env"].contains("AWS_SECRET_ACCESS_KEY"));

  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.last_replication->status, "completed");
  EXPECT_EQ(saved.last_replication->message, "Secondary repository synchronized");
  EXPECT_EQ(saved.cloud_replica->last_replication->status, "completed");
  EXPECT_EQ(saved.cloud_replica->last_replication->message, "Cloud repository synchronized");
  EXPECT_EQ(saved.activity.at(0).status, "completed");
  // The credential is kept out of the state file.
  EXPECT_EQ(testing::read_file(state->state_file_path).find("secret-key"), std::string::npos);
}

TEST_F(BackupTest, OffsiteCopyWithoutACredentialRunsNothing) {
  auto config = config_for({a_});
  config.cloud_replica = CloudReplicaConfig{"s3", "s3.example.test", "", "bucket", "", "t", std::nullopt};
  auto state = make_state(config);
  auto steps = ok_steps(3);
  steps.push_back(answer(list_a()));
  script(steps);
  auto list = run_backup(*state);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "The cloud credential is unavailable in the system keyring.");
  EXPECT_EQ(logged_count(), 4u);
  // Compare the failed second copy, which is recorded as failed: here no copy was started, so
  // last_replication stays unset although the job fails.
  EXPECT_FALSE(on_disk(*state).cloud_replica->last_replication.has_value());
}

TEST_F(BackupTest, EmptyStoredEndpointLeavesTheEngineItsDefault) {
  auto config = config_for({a_});
  config.cloud_replica = CloudReplicaConfig{"s3", "", "", "bucket", "vyr/", "t", std::nullopt};
  auto state = make_state(config);
  keep_cloud_credential("AKIA", "secret-key", std::nullopt);
  script({Step{}});
  // The copy is called without run_backup around it, so the test takes the operation permit
  // itself.
  auto permit = state->operation_lock.acquire();
  ASSERT_TRUE(sync_cloud_internal(*state, permit).ok());
  const auto words = engine_words(*state);
  ASSERT_EQ(words.size(), 1u);
  // Empty values are not treated alike: an empty endpoint drops its option altogether, while an
  // empty region is still passed as "--region=".
  EXPECT_EQ(words[0], (Words{"repository", "sync-to", "s3", "--bucket=bucket", "--region=", "--prefix=vyr/"}));
}

TEST_F(BackupTest, NothingConfiguredCopiesSucceedWithoutEngineRuns) {
  auto state = make_state(config_for({a_}));
  auto permit = state->operation_lock.acquire();
  // A missing second copy counts as success, but a missing cloud replica is an error when asked
  // for directly. run_backup still completes without one, as the first test shows.
  EXPECT_TRUE(sync_secondary_internal(*state, permit).ok());
  auto cloud = sync_cloud_internal(*state, permit);
  ASSERT_FALSE(cloud.ok());
  EXPECT_EQ(cloud.error(), "Connect an S3-compatible cloud replica first.");
  EXPECT_EQ(logged_count(), 0u);
  // Neither call may save the configuration when there was nothing to copy.
  EXPECT_FALSE(std::filesystem::exists(state->state_file_path));
}

}  // namespace
}  // namespace vyr::core
