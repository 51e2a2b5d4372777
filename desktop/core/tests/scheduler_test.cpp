// The due rule, set_schedule and the scheduler's checks, driven by
// check_once with a fixed clock, a recording notifier and the stand-in
// engine's scripted answers.
#include "vyr/core/scheduler.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "protection_support.hpp"
#include "vyr/core/copies_hooks.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/sentences.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::engine_list;
using testing::engine_snapshot;
using testing::Step;
using testing::verify_line;
using testing::Words;
using namespace std::chrono_literals;

// 2026-03-01T10:00:00+00:00
const time::TimePoint kNow = time::from_unix_millis(1772359200000);

// Uses a plain TEST since the rule depends only on the schedule and the given time.
TEST(ScheduleDue, Rule) {
  struct Case {
    bool enabled;
    std::optional<std::string> next;
    bool due;
  };
  // An enabled schedule with a missing or unreadable time is due at once. Otherwise instants are
  // compared, not texts: 10:30+01:00 sorts after 10:00 as text, yet it is 09:30 UTC and therefore
  // due.
  const std::vector<Case> cases = {
      {true, std::nullopt, true},
      {true, "not a time", true},
      {true, "2026-03-01T10:00:00+00:00", true},   // at the instant
      {true, "2026-03-01T10:00:00.001Z", false},   // a millisecond later
      {true, "2026-03-01T09:59:59Z", true},
      {true, "2026-03-01T10:30:00+01:00", true},   // 09:30 UTC
      {true, "2026-03-01T10:30:00-01:00", false},  // 11:30 UTC
      {false, std::nullopt, false},
      {false, "2020-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    ScheduleConfig s;
    s.enabled = c.enabled;
    s.next_run_at = c.next;
    EXPECT_EQ(schedule_due(s, kNow), c.due) << c.enabled << " " << c.next.value_or("none");
  }
}

// Builds states whose clock, notifier, launch at login and secret store are test doubles owned by
// the fixture. The state is handed pointers to them, so it must not be used after the fixture is
// gone.
class SchedulerTest : public testing::ProtectionTest {
 protected:
  // The base must run first, because folder() builds on the dir_ that it prepares.
  void SetUp() override {
    ProtectionTest::SetUp();
    repo_ = folder("drive/Vyr Repository");
    a_ = folder("home/A");
  }
  // Creates the data folder but writes no configuration, so a state file exists only after
  // something has saved. The state is shared because the scheduler obtains it through a callback
  // that returns a shared pointer.
  std::shared_ptr<AppState> state_for(AppConfig config) {
    fs::create_directories(dir_ / "data");
    DesktopServices services;
    services.notifier = &notifier_;
    services.launch_at_login = &login_;
    services.secret_store = &secrets_;
    return std::make_shared<AppState>(AppPaths::under(dir_ / "data", dir_ / "cache"), std::move(config),
                                      testing::stand_in_engine(), clock_, keyring_, services);
  }
  // Leaves next_run_at unset, which makes the schedule due at the first check. The exclusions are
  // cleared so that the policy calls carry no ignore rules, as backup_words expects.
  AppConfig scheduled_config() {
    AppConfig c;
    c.repository_path = repo_;
    c.sources = {a_};
    c.exclusions.clear();
    c.schedule.enabled = true;
    c.schedule.interval_minutes = 60;
    c.schedule.verify_after_backup = true;
    return c;
  }
  // The callback holds its own shared pointer, so a scheduler keeps its state alive.
  Scheduler scheduler_of(const std::shared_ptr<AppState>& state) {
    return Scheduler([state] { return state; });
  }
  std::string list_a() const { return engine_list({engine_snapshot("a1", a_, "2100-03-01T09:00:00Z")}); }
  // The three calls that back up one folder, in order: clear the old ignore rules, set the policy,
  // create the snapshot. A job's later calls are added by the test.
  static std::vector<Words> backup_words(const std::string& folder) {
    return {{"policy", "set", folder, "--clear-ignore"},
            {"policy", "set", folder, "--ignore-cache-dirs=true", "--keep-latest=10", "--keep-hourly=24",
             "--keep-daily=14", "--keep-weekly=8", "--keep-monthly=12", "--keep-annual=3"},
            {"snapshot", "create", folder, "--json", "--description=Vyr protected snapshot"}};
  }

  // Moves only when a test advances it, so next-run times can be compared as exact text.
  time::FixedClock clock_{kNow};
  platform::RecordingNotifier notifier_;
  platform::RecordingLaunchAtLogin login_;
  std::string repo_, a_;
};

// Checks one full job first, then lets the same state become due again and fail at verification,
// to show which later steps are dropped.
TEST_F(SchedulerTest, DueJobRunsBackupVerificationAndBothCopiesInOrder) {
  auto config = scheduled_config();
  const std::string second = folder("second/Vyr Repository Replica");
  config.secondary_repository_path = second;
  config.cloud_replica = CloudReplicaConfig{"s3", "s3.example.test", "", "bucket", "vyr/", "t", std::nullopt};
  auto state = state_for(config);
  keep_cloud_credential("AKIA", "secret-key", std::nullopt);
  // The answers are used in call order: three for the backup, two snapshot lists, the
  // verification, then the local and the cloud copy.
  script({{}, {}, {}, answer(list_a()), answer(list_a()), answer(verify_line(0, 1, 10)), {}, {}});

  auto scheduler = scheduler_of(state);
  ASSERT_TRUE(scheduler.check_once());
  std::vector<Words> expected = backup_words(a_);
  expected.push_back({"snapshot", "list", "--json"});
  expected.push_back({"snapshot", "list", "--json"});
  // The id a1 comes from the scripted list, so this call depends on the list answers before it.
  expected.push_back({"snapshot", "verify", "a1", "--verify-files-percent=100", "--json"});
  expected.push_back({"repository", "sync-to", "filesystem", "--path=" + second, "--delete"});
  // Unlike the local copy, the cloud copy is called without --delete. The empty region is still
  // passed as an argument.
  expected.push_back({"repository", "sync-to", "s3", "--bucket=bucket", "--endpoint=s3.example.test", "--region=",
                      "--prefix=vyr/"});
  EXPECT_EQ(engine_words(*state), expected);

  const AppConfig saved = on_disk(*state);
  ASSERT_EQ(saved.activity.size(), 1u);
  EXPECT_EQ(saved.activity[0].trigger, "scheduled");
  EXPECT_EQ(saved.activity[0].status, "completed");
  // The job ran at 10:00 with an interval of 60 minutes, hence 11:00.
  EXPECT_EQ(saved.schedule.next_run_at, "2026-03-01T11:00:00+00:00");
  EXPECT_TRUE(saved.last_verification.has_value());
  // One notification stands for the whole job, not one for each stage.
  EXPECT_EQ(notifier_.shown(), (std::vector<platform::RecordingNotifier::Shown>{
                                   {"Vyr recovery point ready",
                                    "The scheduled snapshot and requested verification completed."}}));

  // Not due again until the new next run: nothing runs, nothing is read.
  clear_log();
  EXPECT_FALSE(scheduler.check_once());
  // Brings the clock to exactly 11:00, the saved next run, which already counts as due.
  clock_.advance(60min);
  // The sixth answer makes the verification fail. Three backup calls, two lists, the verification
  // and one more list give the 7 counted below; the two copies would have made it 9.
  script({{}, {}, {}, answer(list_a()), answer(list_a()), {1, "", "disk gone\n"}, answer(list_a())});
  ASSERT_TRUE(scheduler.check_once());
  // The list read again after the failed verification; no copy follows.
  EXPECT_EQ(engine_words(*state).size(), 7u);
  // The newest record comes first: the completed job from the first run is still in the list
  // behind this one.
  EXPECT_EQ(on_disk(*state).activity.at(0).status, "failed");
  EXPECT_EQ(notifier_.shown().back(),
            (platform::RecordingNotifier::Shown{"Vyr needs attention",
                                                "The scheduled protection job did not complete. Open Vyr for details."}));
}

TEST_F(SchedulerTest, BackupOnlyWhenNoVerificationOrCopyIsAsked) {
  auto config = scheduled_config();
  config.schedule.verify_after_backup = false;
  config.schedule.next_run_at = "2026-03-01T09:00:00Z";
  auto state = state_for(config);
  notifier_.fail(true);  // a notification that cannot be shown changes nothing
  // Three backup calls and a single list; without verification the second list is not read either.
  script({{}, {}, {}, answer(list_a())});
  ASSERT_TRUE(scheduler_of(state).check_once());
  EXPECT_EQ(engine_words(*state).size(), 4u);
  EXPECT_EQ(on_disk(*state).activity.at(0).status, "completed") << on_disk(*state).activity.at(0).message;
}

// The schedule is due when the check begins and disabled by the time it gets the lock, so the job
// must look at the schedule again after waiting.
TEST_F(SchedulerTest, DisabledWhileWaitingForTheLockRunsNothing) {
  auto state = state_for(scheduled_config());
  std::promise<void> released;
  std::future<bool> ran;
  {
    // Held until the end of this block. Leaving the block releases the lock and lets the waiting
    // check go on.
    auto permit = state->operation_lock.acquire();
    auto scheduler = scheduler_of(state);
    // The scheduler is copied into the task because the local one ends with the block, while the
    // task runs on beyond it.
    ran = std::async(std::launch::async, [scheduler]() mutable { return scheduler.check_once(); });
    // The count includes the holder: 2 means this permit plus the waiting check. Disabling the
    // schedule any earlier could stop the check before it queued, and the second look would go
    // untested.
    wait_until([&] { return state->operation_lock.queued() == 2; });
    ASSERT_TRUE(update_config(*state, [](AppConfig& c) {
                  c.schedule.enabled = false;
                  return ok_status();
                }).ok());
  }
  EXPECT_FALSE(ran.get());
  EXPECT_TRUE(invocations().empty());
  EXPECT_TRUE(on_disk(*state).activity.empty());
  EXPECT_TRUE(notifier_.shown().empty());
}

TEST_F(SchedulerTest, FailedFinishSavePostsNothingAndStaysDue) {
  auto state = state_for(scheduled_config());
  // The delay on the third answer, the snapshot creation, leaves time to move the data folder away
  // while the job runs.
  script({{}, {}, Step{0, "", "", 400}, answer(list_a()), answer(list_a()), answer(verify_line(0, 1, 1))});
  auto scheduler = scheduler_of(state);
  auto ran = std::async(std::launch::async, [&] { return scheduler.check_once(); });
  // While the snapshot runs, the state folder goes away: finish_job's save fails.
  wait_for_engine_run(*state, 3);
  fs::rename(dir_ / "data", dir_ / "moved");
  // True although the result could not be saved: the return value says that a job ran, not that it
  // was recorded.
  EXPECT_TRUE(ran.get());
  fs::rename(dir_ / "moved", dir_ / "data");
  EXPECT_TRUE(notifier_.shown().empty());
  // The finished state was not stored, so the record in memory still says running.
  EXPECT_EQ((**state->active_job.lock())->status, "running");
  EXPECT_EQ(read_config(*state)->schedule.next_run_at, std::nullopt);  // still due
}

TEST_F(SchedulerTest, BrokenMutexesSkipTheCheck) {
  // Each of the two mutexes is broken alone, on a new state, so each must be enough to stop the
  // check.
  for (const bool config_mutex : {false, true}) {
    auto state = state_for(scheduled_config());
    if (config_mutex) {
      testing::break_mutex(state->app_config);
    } else {
      testing::break_mutex(state->active_job);
    }
    EXPECT_FALSE(scheduler_of(state).check_once());
    EXPECT_FALSE(fs::exists(state->state_file_path)) << "no running record was saved";
    // A skipped check must not keep its place at the operation lock, or later jobs would wait
    // behind it.
    EXPECT_EQ(state->operation_lock.queued(), 0u);
  }
  // A callback that has no state to give is skipped as well, without a crash.
  EXPECT_FALSE(Scheduler([] { return std::shared_ptr<AppState>(); }).check_once());
}

TEST_F(SchedulerTest, RunSleepsAPeriodBeforeEachCheck) {
  auto state = state_for(scheduled_config());
  std::vector<std::chrono::seconds> sleeps;
  int checks = 0;
  // The callback returns no state, so each check ends right after being counted. The second
  // argument replaces the real sleep, and throwing from it is how the test gets out of run().
  Scheduler scheduler([&] {
                        ++checks;
                        return std::shared_ptr<AppState>();
                      },
                      [&](std::chrono::seconds d) {
                        // Three periods are recorded and the fourth call throws before recording.
                        // The comparison below sees 0 checks at the first sleep, 1 at the second
                        // and 2 at the third, which proves the order.
                        if (sleeps.size() == 3) throw std::runtime_error("stop");
                        EXPECT_EQ(checks, static_cast<int>(sleeps.size()));
                        sleeps.push_back(d);
                      });
  EXPECT_THROW(scheduler.run(), std::runtime_error);
  // The parentheses matter: they make three elements of 30 seconds.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>(3, 30s)));
  EXPECT_EQ(checks, 3);
}

TEST_F(SchedulerTest, SetScheduleBoundsAndRefusals) {
  AppConfig ready;
  ready.repository_path = repo_;
  ready.sources = {a_};
  struct Case {
    const char* name;
    AppConfig config;
    bool enabled;
    std::uint64_t minutes;
    std::optional<std::string> sentence;
  };
  AppConfig no_folder = ready;
  no_folder.sources.clear();
  AppConfig no_repository = ready;
  no_repository.repository_path.reset();
  const std::string interval = "Choose an interval between 15 minutes and 7 days.";
  const std::string needs = "Create a repository and choose a protected folder before scheduling backups.";
  // Both ends are allowed: 15 minutes, and 7 × 24 × 60 = 10080. The interval is checked even when
  // the schedule is being disabled, as 10081 and 0 show, while the repository and the folder are
  // needed only to enable it.
  const std::vector<Case> cases = {
      {"14", ready, true, 14, interval},       {"15", ready, true, 15, std::nullopt},
      {"10080", ready, true, 10080, std::nullopt}, {"10081", ready, false, 10081, interval},
      {"0", ready, false, 0, interval},        {"no folder", no_folder, true, 60, needs},
      {"no repository", no_repository, true, 60, needs}, {"disabled needs nothing", no_repository, false, 60, std::nullopt},
  };
  for (const auto& c : cases) {
    // Removes what an earlier case saved, so that a state file found below belongs to this case.
    fs::remove_all(dir_ / "data");
    auto state = state_for(c.config);
    auto answer = set_schedule(*state, c.enabled, c.minutes, false);
    if (c.sentence) {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error(), *c.sentence) << c.name;
      EXPECT_FALSE(fs::exists(state->state_file_path)) << c.name;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->enabled, c.enabled);
    EXPECT_EQ(answer->interval_minutes, c.minutes);
    EXPECT_FALSE(answer->verify_after_backup);
    EXPECT_EQ(on_disk(*state).schedule, *answer) << c.name;
    // The double is shared by all cases, so the last one, which disables, must switch off what an
    // earlier case switched on.
    EXPECT_EQ(login_.enabled(), c.enabled) << c.name;
  }
}

TEST_F(SchedulerTest, SetScheduleTimesAndLaunchAtLogin) {
  AppConfig ready;
  ready.repository_path = repo_;
  ready.sources = {a_};
  auto state = state_for(ready);
  auto on = set_schedule(*state, true, 90, true);
  ASSERT_TRUE(on.ok()) << on.error();
  // 10:00 plus 90 minutes.
  EXPECT_EQ(on->next_run_at, "2026-03-01T11:30:00+00:00");
  EXPECT_EQ(compact_form(*on),
            "{\"enabled\":true,\"intervalMinutes\":90,\"verifyAfterBackup\":true,"
            "\"nextRunAt\":\"2026-03-01T11:30:00+00:00\"}");
  EXPECT_EQ(login_.enabled(), true);

  // Saved although launch at login refused: the only failure that changes
  // the configuration.
  login_.fail(true);
  auto refused = set_schedule(*state, true, 30, true);
  EXPECT_EQ(refused.error(), "Vyr could not enable launch-at-login.");
  // The new interval is on disk despite the error, so a caller must not take this failure to mean
  // that nothing changed.
  EXPECT_EQ(on_disk(*state).schedule.interval_minutes, 30u);
  auto off = set_schedule(*state, false, 30, true);  // a refused disable is ignored
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->next_run_at, std::nullopt);
  EXPECT_EQ(compact_form(*off), "{\"enabled\":false,\"intervalMinutes\":30,\"verifyAfterBackup\":true,\"nextRunAt\":null}");

  // A failed save leaves launch at login alone.
  login_.fail(false);
  // The count is compared because the on/off value alone would not reveal a repeated call.
  const int calls = login_.calls();
  fs::rename(dir_ / "data", dir_ / "moved");
  auto unsaved = set_schedule(*state, true, 60, true);
  fs::rename(dir_ / "moved", dir_ / "data");
  // Only the beginning is compared, since what follows is the detail of the failed save.
  EXPECT_EQ(unsaved.error().rfind("Vyr could not save its local state: ", 0), 0u);
  EXPECT_EQ(login_.calls(), calls);
  testing::break_mutex(state->app_config);
  EXPECT_EQ(set_schedule(*state, true, 60, true).error(), sentences::kLocalStateUnavailable);
  // With the configuration mutex still broken, a bad interval gets its own sentence, so it is
  // checked before the state is touched.
  EXPECT_EQ(set_schedule(*state, true, 5, true).error(), "Choose an interval between 15 minutes and 7 days.");
}

}  // namespace
}  // namespace vyr::core
