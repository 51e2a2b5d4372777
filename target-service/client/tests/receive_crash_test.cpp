// A receive cycle killed with SIGKILL at random moments: after each kill no
// final name holds an unfinished file (every object authenticates, every
// commit file reads and its point verifies), the evidence file reads, and a
// cycle run afterwards publishes every point and acknowledges each one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "receive_suite.hpp"

namespace vyr::client::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ReceiveCrash : public ReceiveSuite {
 protected:
  void SetUp() override {
    ReceiveSuite::SetUp();
    for (int p = 0; p < 3; ++p) points_.push_back(small_point("crash-" + std::to_string(p)));
  }

  // A fresh repository and the relay listing every point again.
  void start_round(int round) {
    config_.repository_path = repo_.path() / ("round-" + std::to_string(round));
    // Enrolment makes the root; a cycle never does.
    ASSERT_TRUE(repository::TargetRepository::open(config_.repository_path).ok());
    relay_->order("/reset-receive", Json::object());
    for (std::size_t p = 0; p < points_.size(); ++p) {
      upload_objects(points_[p]);
      put_commit(commit_value(points_[p], commit_id(static_cast<int>(p) + 1)));
    }
  }

  // One cycle in a forked child, killed after `delay` unless it ended first.
  void run_killed(Clock::duration delay) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A client of its own: connections kept by the parent's clients are
      // never written to from here.
      const TargetClient target = client();
      auto evidence = target.receive_once_with_evidence(config_, secrets_, [](std::chrono::milliseconds) {});
      ::_exit(evidence.ok() ? 0 : 1);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }

  // What must hold whenever the cycle stopped.
  void check_after_kill() {
    auto repository = repository::TargetRepository::open(config_.repository_path);
    ASSERT_TRUE(repository.ok());
    auto listed = repository->commits();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    auto keys = repository_keys(secrets_);
    ASSERT_TRUE(keys.ok());
    for (const auto& c : *listed) {
      auto verified = repository->verify_snapshot(c.commit_id, *keys);
      EXPECT_TRUE(verified.ok()) << c.commit_id << ": " << verified.error().message();
    }
    std::map<std::string, std::uint8_t> kinds;
    for (const auto& point : points_) {
      for (const auto& [id, bytes] : point.objects) kinds[id] = is_manifest(point, id) ? 2 : 1;
    }
    for (const auto& e : fs::recursive_directory_iterator(config_.repository_path / "objects")) {
      const std::string name = e.path().filename().string();
      // A write cut short leaves its temporary, never a final name.
      if (!e.is_regular_file() || name.front() == '.' || name.ends_with(".partial")) continue;
      const std::string id = e.path().stem().string();
      ASSERT_EQ(kinds.count(id), 1u) << e.path();
      auto bytes = repository->read_object_bytes(id);
      ASSERT_TRUE(bytes.ok());
      auto authentic = repository::authenticate_encoded_object(*keys, kinds[id], id, *bytes);
      EXPECT_TRUE(authentic.ok()) << id << ": " << authentic.error().message();
    }
    auto evidence = state::evidence::load(*state::evidence::default_path());
    EXPECT_TRUE(evidence.ok()) << evidence.error().message();
  }

  std::vector<agent_writer::RecoveryPoint> points_;
};

TEST_F(ReceiveCrash, KilledCyclesLoseNothing) {
  // An uninterrupted cycle gives the span over which kills are spread.
  start_round(0);
  const auto start = Clock::now();
  auto whole = cycle();
  const auto span = Clock::now() - start;
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ(whole->protected_recovery_points, points_.size());

  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<long long> pick(0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  constexpr int kRounds = 20;
  for (int round = 1; round <= kRounds; ++round) {
    start_round(round);
    run_killed(std::chrono::microseconds(pick(rng)));
    check_after_kill();
    if (HasFatalFailure()) return;

    // The next cycle finishes what the killed one left: every point is
    // published and acknowledged (a point acknowledged just before the kill
    // is no longer listed, and keeps its commit file).
    auto after = cycle();
    ASSERT_TRUE(after.ok()) << round << ": " << after.error().message();
    auto repository = repository::TargetRepository::open(config_.repository_path);
    ASSERT_TRUE(repository.ok());
    EXPECT_EQ(repository->commits()->size(), points_.size()) << round;
    const Json state = relay_state();
    EXPECT_TRUE(state["objects"].empty()) << round;
    EXPECT_TRUE(state["commits"].empty()) << round;
    std::set<std::string> acknowledged;
    for (const Json& ack : state["acks"]) acknowledged.insert(ack["commitId"].get<std::string>());
    EXPECT_EQ(acknowledged.size(), points_.size()) << round;
    EXPECT_TRUE(state["commitRejections"].empty()) << round;
    check_after_kill();
  }
}

}  // namespace
}  // namespace vyr::client::testing
