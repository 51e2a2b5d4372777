// get_dashboard: the score ladder, the exact answer as Python's json reads
// and rewrites it, and which engine runs each state costs.
#include "vyr/core/dashboard.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "protection_support.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::engine_list;
using testing::engine_snapshot;
using testing::Step;

const Step kVersion{0, "0.23.1 build: fixture\n", "", 0};

class DashboardTest : public testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    repo_ = folder("drive/repo");
    a_ = folder("home/A");
    b_ = folder("home/B");
  }
  std::string list_ab() const {
    return engine_list({engine_snapshot("a1", a_, "2026-03-01T09:00:00Z"),
                        engine_snapshot("b1", b_, "2026-03-02T09:00:00Z"),
                        engine_snapshot("a2", a_, "2026-03-03T09:00:00Z")});
  }
  std::string repo_, a_, b_;
};

TEST_F(DashboardTest, ScoreLadder) {
  const VerificationRecord covers{"a2", {"a2", "b1"}, "t", 1, 1, 0};
  const VerificationRecord stale{"a1", {"a1", "b1"}, "t", 1, 1, 0};
  struct Case {
    const char* name;
    std::optional<std::string> repository;
    std::vector<std::string> sources;
    bool points;
    std::optional<VerificationRecord> verification;
    std::uint32_t score;
    std::string label;
  };
  const std::string unplugged = (dir_ / "unplugged").string();
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, {}, false, std::nullopt, 0, "Set up protection"},
      {"folders only", std::nullopt, {a_}, false, std::nullopt, 20, "Set up protection"},
      {"repository only", repo_, {}, false, std::nullopt, 25, "Folders needed"},
      {"no recovery point", repo_, {a_, b_}, false, std::nullopt, 45, "First backup needed"},
      {"points, folders removed", repo_, {}, true, covers, 55, "First backup needed"},
      {"points, no verification", repo_, {a_, b_}, true, std::nullopt, 75, "Verification needed"},
      {"verification predates a2", repo_, {a_, b_}, true, stale, 75, "Verification needed"},
      {"covered", repo_, {a_, b_}, true, covers, 100, "Recovery verified"},
      {"drive missing, folders", unplugged, {a_}, false, covers, 20, "Drive missing"},
      {"drive missing, no folders", unplugged, {}, false, std::nullopt, 0, "Drive missing"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.repository_path = c.repository;
    config.sources = c.sources;
    config.last_verification = c.verification;
    auto state = make_state(config);
    std::vector<Step> steps = {kVersion};
    if (c.repository == repo_) steps.push_back(answer(c.points ? list_ab() : engine_list({})));
    script(steps);
    clear_log();
    auto d = get_dashboard(*state);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error();
    EXPECT_EQ(d->readiness_score, c.score) << c.name;
    EXPECT_EQ(d->readiness_label, c.label) << c.name;
    EXPECT_EQ(d->repository_available, c.repository == repo_) << c.name;
    EXPECT_EQ(d->destination_health.size(), c.repository == repo_ ? 1u : 0u) << c.name;
    // The drive's absence is known without asking the engine for a list.
    EXPECT_EQ(invocations().size(), c.repository == repo_ ? 2u : 1u) << c.name;
  }
}

TEST_F(DashboardTest, AnswerIsExactAsPythonRewritesIt) {
  AppConfig config;
  config.repository_path = repo_;
  config.sources = {a_, b_};
  const std::string second = folder("second/Réplica");
  config.secondary_repository_path = second;
  config.last_replication = ReplicationRecord{"2026-03-03T10:00:00+00:00", "completed", "Secondary repository synchronized"};
  config.cloud_replica = CloudReplicaConfig{"s3", "s3.example.test", "", "bucket", "vyr/", "t",
                                            ReplicationRecord{"t", "completed", "Cloud repository synchronized"}};
  config.business = BusinessProfile{"mac-1-2", "Société \"Ä\" \x7f", "local-9"};
  config.last_verification = VerificationRecord{"a2", {"a2", "b1"}, "t", 3, 30, 0};
  config.activity = {JobRecord{"job-1", "manual", "completed", "t", "u", "Snapshot\tdone"}};
  auto state = make_state(config);
  fs::create_directories(dir_ / "data" / "profiles" / "qa-1");
  script({kVersion, answer(list_ab())});

  auto d = get_dashboard(*state);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->readiness_score, 100u);
  EXPECT_EQ(d->archived_profile_count, 1u);
  ASSERT_EQ(d->destination_health.size(), 2u);
  EXPECT_EQ(d->destination_health[1].role, "Second copy");
  EXPECT_EQ(d->recovery_readiness.offsite_copies, 1u);
  EXPECT_EQ(d->snapshots.front().id, "a2");

  const std::string text = json::to_compact(to_json(*d));
  test_support::write_file(dir_ / "dashboard.json", text);
  const std::string rewritten = test_support::run_command(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1], encoding=\"utf-8\")); "
      "sys.stdout.write(json.dumps(d, separators=(\",\", \":\"), ensure_ascii=False)); "
      "sys.stdout.write(\"\\n\" + \",\".join(d.keys()))' " + (dir_ / "dashboard.json").string());
  const auto split = rewritten.rfind('\n');
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(rewritten.substr(0, split), text);
  EXPECT_EQ(rewritten.substr(split + 1),
            "profileKind,archivedProfileCount,engine,repositoryPath,repositoryAvailable,sources,sourceSuggestions,"
            "exclusions,retention,secondaryRepositoryPath,destinationHealth,lastReplication,recoveryReadiness,"
            "cloudReplica,business,security,snapshots,lastVerification,readinessScore,readinessLabel,schedule,"
            "activeJob,activity");
  EXPECT_NE(text.find("\"activeJob\":null"), std::string::npos);
  EXPECT_EQ(text.find("\"engine\":{\"available\":true,\"version\":\"0.23.1 build: fixture\""),
            text.find("\"engine\":"));
}

TEST_F(DashboardTest, EngineMissingAndFailures) {
  AppConfig config;
  config.repository_path = repo_;
  config.sources = {a_};
  // No engine at all: no failure, no list, no points.
  auto missing = make_state(config, dir_ / "absent");
  auto d = get_dashboard(*missing);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->engine.available);
  EXPECT_TRUE(d->snapshots.empty());
  EXPECT_EQ(d->readiness_score, 45u);
  EXPECT_TRUE(invocations().empty());

  // A failing list fails the read with the engine's sentence.
  auto state = make_state(config);
  script({kVersion, {1, "", "repository is locked\n"}});
  EXPECT_EQ(get_dashboard(*state).error(), "Backup engine: repository is locked");
  EXPECT_EQ(state->operation_lock.queued(), 0u);

  // A job left unfinished shows as active; a broken job mutex fails.
  **state->active_job.lock() = JobRecord{"job-9", "scheduled", "running", "t", std::nullopt, "m"};
  script({kVersion, answer(engine_list({}))});
  auto with_job = get_dashboard(*state);
  ASSERT_TRUE(with_job.ok());
  EXPECT_EQ(with_job->active_job->id, "job-9");
  testing::break_mutex(state->active_job);
  script({kVersion, answer(engine_list({}))});
  EXPECT_EQ(get_dashboard(*state).error(), sentences::kJobStatusUnavailable);
  testing::break_mutex(state->app_config);
  EXPECT_EQ(get_dashboard(*state).error(), sentences::kLocalStateUnavailable);
  EXPECT_FALSE(fs::exists(state->state_file_path));  // the read never writes
}

TEST_F(DashboardTest, WaitsForTheOperationLock) {
  auto state = make_state({});
  script({kVersion});
  std::future<Result<Dashboard, std::string>> read;
  {
    auto permit = state->operation_lock.acquire();
    read = std::async(std::launch::async, [&] { return get_dashboard(*state); });
    wait_until([&] { return state->operation_lock.queued() == 2; });
    EXPECT_TRUE(invocations().empty());
  }
  EXPECT_TRUE(read.get().ok());
}

}  // namespace
}  // namespace vyr::core
