// Job lifecycle and cancellation, with the stand-in engine as a real child.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core {
namespace {

using testing::Step;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-01T10:00:00.250+00:00
const time::TimePoint kStart = time::from_unix_millis(1772359200250);

class JobsTest : public testing::CoreTest {
 protected:
  std::unique_ptr<AppState> state_with(AppConfig config) {
    fs::create_directories(dir_ / "data");
    return std::make_unique<AppState>(AppPaths::under(dir_ / "data", dir_ / "cache"), std::move(config),
                                      testing::stand_in_engine(), clock_);
  }
  AppConfig on_disk(const AppState& s) {
    auto c = load_config(s.state_file_path);
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : AppConfig{};
  }
  time::FixedClock clock_{kStart};
};

TEST_F(JobsTest, BeginRecordsARunningJob) {
  auto state = state_with({});
  state->cancel_requested.store(true);
  auto job = begin_job(*state, "manual");
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_FALSE(state->cancel_requested.load());
  const JobRecord expected{"job-1772359200250", "manual", "running", "2026-03-01T10:00:00.250+00:00",
                           std::nullopt, "Preparing protected folders"};
  EXPECT_EQ(*job, expected);
  EXPECT_EQ(on_disk(*state).activity, std::vector<JobRecord>{expected});
  EXPECT_EQ(**state->active_job.lock(), expected);

  // Stages reach the active job only.
  ASSERT_TRUE(update_active_job(*state, *job, "Creating encrypted snapshots").ok());
  EXPECT_EQ((**state->active_job.lock())->message, "Creating encrypted snapshots");
  EXPECT_EQ(read_config(*state)->activity.at(0).message, "Preparing protected folders");
  EXPECT_EQ(on_disk(*state).activity.at(0).message, "Preparing protected folders");
}

TEST_F(JobsTest, ActivityKeepsTheFiftyNewest) {
  AppConfig full;
  for (int i = 0; i < 50; ++i) {
    full.activity.push_back({"job-" + std::to_string(100 - i), "manual", "completed", "t", "u", "m"});
  }
  auto state = state_with(full);
  auto job = begin_job(*state, "scheduled");
  ASSERT_TRUE(job.ok());
  auto activity = read_config(*state)->activity;
  ASSERT_EQ(activity.size(), 50u);
  EXPECT_EQ(activity.front().id, job->id);
  EXPECT_EQ(activity.back().id, "job-52");  // job-51, the oldest, dropped
}

TEST_F(JobsTest, FinishOutcomes) {
  struct Case {
    std::string trigger;
    std::optional<std::string> failure;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"manual", std::nullopt, "completed", "Snapshot and requested replica synchronization completed"},
      {"manual-verification", std::nullopt, "completed", "Latest recovery points for all protected folders verified"},
      {"scheduled", std::nullopt, "completed", "Scheduled snapshot and requested follow-up checks completed"},
      {"nightly", std::nullopt, "completed", "Protection operation completed"},
      {"manual", "Protection job cancelled safely.", "cancelled", "Protection job cancelled safely."},
      {"manual", "Job CANCELLED by the user.", "cancelled", "Job CANCELLED by the user."},
      {"manual", "Cancelled.", "cancelled", "Cancelled."},
      {"manual", "The job was canceled.", "failed", "The job was canceled."},
      {"scheduled", "Backup engine: disk full", "failed", "Backup engine: disk full"},
  };
  auto state = state_with({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto job = begin_job(*state, c.trigger);
    ASSERT_TRUE(job.ok());
    clock_.advance(1500ms);
    const Status outcome = c.failure ? Status(err(*c.failure)) : ok_status();
    ASSERT_TRUE(finish_job(*state, *job, outcome).ok());
    EXPECT_EQ(job->status, c.status);
    EXPECT_EQ(job->message, c.message);
    EXPECT_EQ(job->ended_at, time::format_desktop(clock_.now()));
    EXPECT_EQ(on_disk(*state).activity.front(), *job);
    EXPECT_FALSE((**state->active_job.lock()).has_value());
  }
  EXPECT_EQ(read_config(*state)->activity.size(), cases.size());  // replaced in place
}

TEST_F(JobsTest, FinishInsertsAMissingRecordAndMovesTheSchedule) {
  AppConfig config;
  config.schedule = ScheduleConfig{true, 90, true, "2000-01-01T00:00:00+00:00"};
  auto state = state_with(config);
  auto job = begin_job(*state, "manual");
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(update_config(*state, [](AppConfig& c) {
                c.activity.clear();
                return ok_status();
              }).ok());
  clock_.advance(10min);
  ASSERT_TRUE(finish_job(*state, *job, Status(err("Backup engine: failed"))).ok());
  auto stored = read_config(*state);
  ASSERT_EQ(stored->activity.size(), 1u);
  EXPECT_EQ(stored->activity[0].status, "failed");
  // Finish time plus the interval, for a failed manual job too.
  EXPECT_EQ(stored->schedule.next_run_at, "2026-03-01T11:40:00.250+00:00");

  // A disabled schedule keeps its nextRunAt.
  ASSERT_TRUE(update_config(*state, [](AppConfig& c) {
                c.schedule = ScheduleConfig{false, 90, true, "kept"};
                return ok_status();
              }).ok());
  auto second = begin_job(*state, "manual");
  ASSERT_TRUE(finish_job(*state, *second, ok_status()).ok());
  EXPECT_EQ(read_config(*state)->schedule.next_run_at, "kept");

  // An interval past the representable range stops at its end.
  ASSERT_TRUE(update_config(*state, [](AppConfig& c) {
                c.schedule = ScheduleConfig{true, UINT64_MAX, true, std::nullopt};
                return ok_status();
              }).ok());
  auto third = begin_job(*state, "manual");
  ASSERT_TRUE(finish_job(*state, *third, ok_status()).ok());
  auto far = read_config(*state)->schedule.next_run_at;
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->substr(0, 5), "2262-");
}

TEST_F(JobsTest, StoreFailuresAndBrokenMutexes) {
  auto state = state_with({});
  auto job = begin_job(*state, "manual");
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(update_active_job(*state, *job, "Creating encrypted snapshots").ok());

  // finish_job whose save fails leaves the active job running.
  fs::rename(dir_ / "data", dir_ / "moved");
  auto finished = finish_job(*state, *job, ok_status());
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().rfind("Vyr could not save its local state: ", 0), 0u);
  EXPECT_EQ((**state->active_job.lock())->status, "running");
  EXPECT_EQ((**state->active_job.lock())->message, "Creating encrypted snapshots");
  auto failed_begin = begin_job(*state, "manual");
  EXPECT_FALSE(failed_begin.ok());
  fs::rename(dir_ / "moved", dir_ / "data");

  try {
    auto g = state->active_job.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::exception&) {
  }
  auto begun = begin_job(*state, "manual");
  EXPECT_EQ(begun.error(), sentences::kJobStatusUnavailable);
  EXPECT_EQ(on_disk(*state).activity.size(), 2u);  // stored before the active job
  EXPECT_EQ(update_active_job(*state, *job, "x").error(), sentences::kJobStatusUnavailable);
  EXPECT_EQ(finish_job(*state, *job, ok_status()).error(), sentences::kJobStatusUnavailable);
  EXPECT_EQ(cancel_active_job(*state).error(), sentences::kJobStatusUnavailable);

  try {
    auto g = state->app_config.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::exception&) {
  }
  state->cancel_requested.store(true);
  EXPECT_EQ(begin_job(*state, "manual").error(), sentences::kLocalStateUnavailable);
  EXPECT_FALSE(state->cancel_requested.load());  // cleared before anything can fail
  EXPECT_EQ(finish_job(*state, *job, ok_status()).error(), sentences::kLocalStateUnavailable);
}

TEST_F(JobsTest, CancelWithoutAnEngineProcess) {
  auto state = state_with({});
  auto none = cancel_active_job(*state);
  EXPECT_EQ(none.error(), "There is no active protection job to cancel.");
  EXPECT_TRUE(state->cancel_requested.load());  // left set until the next job
  // An engine failure before the next job (a restore, a comparison) reads as cancelled.
  script({{1, "", "Backup engine said no\n", 0}});
  EXPECT_EQ(run_kopia(*state, {"diff"}).error(), sentences::kJobCancelled);

  auto job = begin_job(*state, "manual");
  ASSERT_TRUE(job.ok());
  EXPECT_FALSE(state->cancel_requested.load());
  EXPECT_TRUE(cancel_active_job(*state).ok());  // between two steps: success
  EXPECT_TRUE(state->cancel_requested.load());
}

TEST_F(JobsTest, CancelKillsTheRunningEngine) {
  auto state = state_with({});
  script({{0, "never printed\n", "", 60000}});
  auto job = begin_job(*state, "manual");
  ASSERT_TRUE(job.ok());
  const auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] { return run_kopia(*state, {"snapshot", "create", "/a"}); });
  wait_until([&] { return !state->engine_child.empty(); });

  EXPECT_TRUE(cancel_active_job(*state).ok());
  EXPECT_TRUE(state->engine_child.empty());
  auto out = run.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), sentences::kJobCancelled);

  ASSERT_TRUE(finish_job(*state, *job, Status(err(out.error()))).ok());
  auto stored = on_disk(*state).activity.at(0);
  EXPECT_EQ(stored.status, "cancelled");
  EXPECT_EQ(stored.message, sentences::kJobCancelled);
  EXPECT_TRUE(state->engine_child.empty());
  EXPECT_EQ(cancel_active_job(*state).error(), "There is no active protection job to cancel.");
}

// An engine run must not hold up configuration changes, and the operation
// re-applies only its own change afterwards, so a folder added meanwhile stays.
TEST_F(JobsTest, ChangesDuringAnEngineRunAreKept) {
  auto state = state_with({});
  script({{0, "", "", 1500}});
  auto run = std::async(std::launch::async, [&] { return run_kopia(*state, {"repository", "create"}); });
  wait_until([&] { return !state->engine_child.empty(); });
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(update_config(*state, [](AppConfig& c) {
                c.sources.push_back("/added-meanwhile");
                return ok_status();
              }).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  ASSERT_TRUE(run.get().ok());
  ASSERT_TRUE(update_config(*state, [](AppConfig& c) {
                c.repository_path = "/repo";
                return ok_status();
              }).ok());
  auto stored = on_disk(*state);
  EXPECT_EQ(stored.sources, std::vector<std::string>{"/added-meanwhile"});
  EXPECT_EQ(stored.repository_path, "/repo");
}

TEST_F(JobsTest, ARunningRecordOutlivesTheProcess) {
  auto state = state_with({});
  auto job = begin_job(*state, "scheduled");
  ASSERT_TRUE(job.ok());
  // A restart: the stored record is still "running", nothing is active.
  auto reloaded = load_config(state->state_file_path);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->activity.at(0).status, "running");
  AppState restarted(AppPaths::under(dir_ / "data", dir_ / "cache"), *reloaded, fs::path());
  EXPECT_FALSE((**restarted.active_job.lock()).has_value());
  EXPECT_FALSE(restarted.cancel_requested.load());
}

}  // namespace
}  // namespace vyr::core
