/*
 * Drives the reconciliation of an installed receiver against a recording service manager, a shell
 * script as receiver and a clock that moves when the code sleeps. Each table row arranges
 * enrolment, readiness record, process id and failures, runs the reconciliation once, then
 * compares the manager's calls in order and the stored warning. A fresh record from the reported
 * process ends the matter after one pid query; a stale or absent one leads to a new hand-over,
 * whose failure is kept as a warning. The last test covers the flag that lets the work start once.
 */
#include "vyr/remote/reconciliation.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "receiver_fixture.hpp"
#include "vyr/remote/handoff_warning.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/remote/paths.hpp"

namespace vyr::remote {
namespace {

using namespace testing;
using L = std::vector<std::string>;

class Reconciliation : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    test_support::write_file(unit(), "[Service]\n");
    host_.resources = std::make_shared<FixedResourceFolder>(dir_.path() / "Resources");
    host_.installed_receiver = receiver_script(dir_.path(), "echo 'VYR Target 1.2.3'");
    host_.service_manager = manager_;
    host_.clock = clock_;
    // A sleep moves the fixed clock instead of waiting, so a wait with a deadline ends without
    // real time passing.
    host_.sleep = [this](std::chrono::milliseconds d) { clock_->advance(d); };
    paths_ = remote_target_paths(host_).value();
  }
  fs::path unit() const { return dir_.path() / "app.vyr.target.service"; }
  void enrolled() { test_support::write_file(paths_.config_path, "{}"); }
  void standing_warning() {
    ASSERT_TRUE(save_target_handoff_warning(paths_.handoff_warning_path(), "1.0.0", "old failure").ok());
  }

  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  // Default initialisers run in order of declaration, and `unit()` reads `dir_`, so `dir_` has to
  // stay above this line.
  std::shared_ptr<FakeServiceManager> manager_ = std::make_shared<FakeServiceManager>(unit());
  std::shared_ptr<time::FixedClock> clock_ = std::make_shared<time::FixedClock>(at(1'800'000'000));
  RemoteHost host_;
  RemoteTargetPaths paths_;
};

TEST_F(Reconciliation, DecisionTable) {
  const time::TimePoint now = clock_->now();
  // Plays the receiver that comes up after a restart: a new pid and a record written at the
  // clock's present time, since `clock_` may have moved on from `now`.
  const auto restarted = [&] {
    manager_->pid = 5000;
    write_readiness(paths_.readiness_path(), {.written = clock_->now(), .pid = 5000, .nonce = std::string(32, 'd')});
  };
  // A record 30 s old is accepted and one 91 s old is not; both carry pid 4242, which the manager
  // reports, so age alone decides between them. An absent `warning` means that none may be left at
  // the end, even if one stood before. The row that is not enrolled must leave the standing one
  // untouched.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    L calls;
    std::optional<std::pair<std::string, std::string>> warning;  // expected version, message
  } cases[] = {
      {"not enrolled", [&] { standing_warning(); }, {}, std::pair{"1.0.0", "old failure"}},
      {"version unreadable",
       [&] {
         enrolled();
         host_.installed_receiver = dir_.path() / "missing";
       },
       {},
       std::pair{"unknown", kVersionUnreadable}},
      {"fresh 30 s ago from the reported pid",
       [&] {
         enrolled();
         standing_warning();
         manager_->pid = 4242;
         write_readiness(paths_.readiness_path(), {.written = now - std::chrono::seconds(30)});
       },
       {"main_pid"},
       std::nullopt},
      {"stale: handed over anew",
       [&] {
         enrolled();
         standing_warning();
         manager_->pid = 4242;
         write_readiness(paths_.readiness_path(), {.written = now - std::chrono::seconds(91)});
         manager_->on_restart = restarted;
       },
       {"main_pid", "loaded", "enable", "restart", "main_pid"},
       std::nullopt},
      {"no process: handed over anew",
       [&] {
         enrolled();
         manager_->on_restart = restarted;
       },
       {"main_pid", "loaded", "enable", "restart", "main_pid"},
       std::nullopt},
      {"hand-over fails",
       [&] {
         enrolled();
         manager_->fails = "restart";
       },
       {"main_pid", "loaded", "enable", "restart"},
       std::pair{"1.2.3", kReceiverNotRestarted}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(paths_.config_path.parent_path(), ec);
    *manager_ = FakeServiceManager(unit());
    // The row with an unreadable version points the host at a missing program, so each round puts
    // the script back before it arranges anything.
    host_.installed_receiver = receiver_script(dir_.path(), "echo 'VYR Target 1.2.3'");
    c.arrange();
    reconcile_installed_remote_target(host_);
    EXPECT_EQ(manager_->calls, c.calls) << c.name;
    auto warning = load_target_handoff_warning(paths_.handoff_warning_path());
    ASSERT_EQ(warning.has_value(), c.warning.has_value()) << c.name;
    if (c.warning) {
      EXPECT_EQ(warning->expected_version, c.warning->first) << c.name;
      EXPECT_EQ(warning->message, c.warning->second) << c.name;
    }
  }
}

TEST_F(Reconciliation, StartsOncePerProcess) {
  int started = 0;
  // The task runs inline, so `started` is final when the calls return. The first call sets the
  // flag and the second finds it set.
  host_.run_blocking = [&](std::function<void()> task) {
    ++started;
    task();
  };
  std::atomic<bool> flag{false};
  schedule_remote_target_reconciliation(host_, flag);
  schedule_remote_target_reconciliation(host_, flag);
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(flag.load());
}

}  // namespace
}  // namespace vyr::remote
