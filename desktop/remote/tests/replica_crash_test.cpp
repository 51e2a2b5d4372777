// The replica's sync killed at random moments: whatever the replica lists
// afterwards is whole and authentic, and the next sync completes.
//
// VYR_REPLICA_KILL_SEED reruns one sequence of kills (the seed is printed);
// VYR_REPLICA_KILLS sets how many (100 unless told).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "enrolled_fixture.hpp"
#include "vyr/remote/replica.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
namespace rt = vyr::repository::testing;
using Clock = std::chrono::steady_clock;
using repository::TargetRepository;

unsigned long setting(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

class ReplicaSyncKilled : public testing::EnrolledTarget {
 protected:
  pid_t start_sync() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto synced = sync_remote_replica(*remote_replica_path(), config_path(), secrets_);
      ::_exit(synced.ok() ? 0 : 1);
    }
    return pid;
  }

  // Every commit the replica lists names only objects that are there and
  // authenticate: the point verifies in full. Returns how many it lists.
  std::size_t check_replica(const fs::path& replica_root) {
    if (!fs::exists(replica_root / "commits")) return 0;
    auto replica = TargetRepository::open(replica_root);
    EXPECT_TRUE(replica.ok());
    if (!replica) return 0;
    auto listed = replica->commits();
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    if (!listed) return 0;
    for (const auto& c : *listed) {
      auto verified = replica->verify_snapshot(c.commit_id, keys_);
      EXPECT_TRUE(verified.ok()) << c.commit_id << ": " << verified.error().message();
    }
    return listed->size();
  }

  repository::RepositoryKeys keys_ = rt::repository_keys();
};

TEST_F(ReplicaSyncKilled, ListsOnlyProvenPointsAndCompletesAfterwards) {
  constexpr std::size_t kPoints = 5;
  for (std::size_t p = 0; p < kPoints; ++p) {
    publish("cmt_kill_" + std::to_string(p),
            {{"data", true, "", 0755, 0},
             {"data/large.bin", false, rt::random_bytes(300'000 + p, 10 + static_cast<std::uint32_t>(p)), 0644, 0},
             {"data/shared.txt", false, rt::random_bytes(20'000, 99), 0600, 0}},
            "2026-01-0" + std::to_string(p + 1) + "T00:00:00+00:00");
  }

  // The span of an uninterrupted sync, over which the kills are spread.
  Clock::duration span = Clock::duration::max();
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(configure_remote_replica(place("timing-" + std::to_string(run)).string()).ok());
    const auto began = Clock::now();
    const pid_t pid = start_sync();
    int status = 0;
    ::waitpid(pid, &status, 0);
    span = std::min(span, Clock::now() - began);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const unsigned long seed = setting("VYR_REPLICA_KILL_SEED", std::random_device{}());
  const unsigned long kills = setting("VYR_REPLICA_KILLS", 100);
  std::cout << "replica sync kills: " << kills << ", seed " << seed << " (VYR_REPLICA_KILL_SEED), pass "
            << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms\n";
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());

  // Each replica is killed ten times in a row, so later kills meet what
  // earlier ones left; then a sync runs to its end on it.
  fs::path replica_root;
  for (unsigned long i = 0; i < kills; ++i) {
    if (i % 10 == 0) {
      const fs::path drive = place("drive-" + std::to_string(i / 10));
      ASSERT_TRUE(configure_remote_replica(drive.string()).ok());
      replica_root = drive / std::string(kRemoteReplicaFolder);
    }
    const pid_t pid = start_sync();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    check_replica(replica_root);
    if (i % 10 == 9 || i + 1 == kills) {
      auto finished = sync_remote_replica(*remote_replica_path(), config_path(), secrets_);
      ASSERT_TRUE(finished.ok()) << "kill " << i << ", seed " << seed << ": " << finished.error();
      EXPECT_EQ(finished->settings.last_replication->recovery_points, kPoints);
      EXPECT_EQ(check_replica(replica_root), kPoints);
    }
    if (HasFailure()) {
      ADD_FAILURE() << "kill " << i << ", seed " << seed;
      return;
    }
  }
}

}  // namespace
}  // namespace vyr::remote
