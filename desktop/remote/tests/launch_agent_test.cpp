/*
 * Checks how the installed receiver is asked for its version and how it is activated as a service.
 * The version comes from running the program under a time and size limit and parsing its one line
 * of output. Activation goes through the service manager in a fixed order, loading only if needed,
 * then enabling and restarting, and then waits for a readiness record from the new process. The
 * activation tests use a fake manager and a clock that moves only when the code pauses, so the
 * full wait takes no real time.
 */
#include "vyr/remote/launch_agent.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "receiver_fixture.hpp"
#include "vyr/client/constants.hpp"

namespace vyr::remote {
namespace {

using namespace testing;

TEST(TargetVersion, ParserTakesOnlyOneShortVersionLine) {
  // Whitespace around the line is dropped, "\r\n" included, but a space or underscore inside the
  // version is refused. A version may have 64 characters and the whole output 256 bytes: "VYR
  // Target 1.0\n" is 15 bytes, so 241 spaces still pass and 242 do not.
  const struct {
    std::string output;
    std::optional<std::string> version;
  } cases[] = {
      {"VYR Target 0.4.12-beta.1\n", "0.4.12-beta.1"},
      {"  VYR Target 1.0+build.7 \r\n", "1.0+build.7"},
      {"VYR Target \n", std::nullopt},
      {"VYR Target", std::nullopt},
      {"VYR Target 1.0 beta\n", std::nullopt},
      {"VYR Target 1_0\n", std::nullopt},
      {"VYR Target " + std::string(64, '7'), std::string(64, '7')},
      {"VYR Target " + std::string(65, '7'), std::nullopt},
      {"vyr target 1.0\n", std::nullopt},
      {"VYR Target 1.0\xFF\n", std::nullopt},
      {"VYR Target 1.0\n" + std::string(256 - 15, ' '), "1.0"},
      {"VYR Target 1.0\n" + std::string(257 - 15, ' '), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_target_version(c.output), c.version) << c.output;
}

TEST(TargetVersion, TheInstalledReceiverIsRunBounded) {
  test_support::TempDir dir;
  RemoteHost host;
  // The folder of the built programs comes from the environment. Without it the test stops here,
  // because a null pointer can't become a path.
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  host.installed_receiver = fs::path(bin) / "vyr-target";
  // The real receiver under the sanitizers on a busy machine can take most
  // of a second to start: it gets the product's own limit.
  auto real = installed_target_version(host);
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_EQ(*real, std::string(client::kTargetVersion));

  // The scripts below are cut by a short limit, still well above what a
  // shell needs to print one line.
  host.receiver_call_limit = std::chrono::seconds(2);

  // Apart from "killed", each script first prints a valid version line, so a good line alone is
  // not enough: the program also has to end by itself, in time, with exit code 0 and within 256
  // bytes. 15 bytes and 242 spaces make 257.
  const struct {
    const char* name;
    std::string script;
  } refused[] = {
      {"exit 1", "echo 'VYR Target 1.0'; exit 1"},
      {"257 bytes", "echo 'VYR Target 1.0'; head -c 242 /dev/zero | tr '\\0' ' '"},
      {"endless output", "echo 'VYR Target 1.0'; exec yes"},
      {"sleeping", "echo 'VYR Target 1.0'; exec sleep 30"},
      {"killed", "kill -9 $$"},
  };
  for (const auto& c : refused) {
    host.installed_receiver = receiver_script(dir.path(), c.script);
    // The call limit is 2 seconds, and 5 leaves room for a slow machine. Waiting for "sleep 30" to
    // finish, or for "yes", which never does, would go past it.
    const auto started = std::chrono::steady_clock::now();
    auto version = installed_target_version(host);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    ASSERT_FALSE(version.ok()) << c.name;
    EXPECT_EQ(version.error(), kVersionUnreadable) << c.name;
  }
  // The accepted side of the size limit: 15 bytes and 241 spaces make exactly 256.
  host.installed_receiver = receiver_script(dir.path(), "echo 'VYR Target 1.0'; head -c 241 /dev/zero | tr '\\0' ' '");
  EXPECT_EQ(installed_target_version(host).value(), "1.0");
  // A program that can't be started gives the same sentence as one that answers badly.
  host.installed_receiver = dir.path() / "missing";
  EXPECT_EQ(installed_target_version(host).error(), kVersionUnreadable);
}

// Sets up a host whose manager, clock and sleep are all under the test's control. Each test
// scripts the manager's restart and, if needed, the pauses, and then calls activate().
class Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Activation refuses with kReceiverMissing if the unit file is absent, so it has to be there
    // before a test starts.
    test_support::write_file(unit(), "[Service]\n");
    manager_ = std::make_shared<FakeServiceManager>(unit());
    host_.service_manager = manager_;
    host_.clock = clock_;
    // Each pause moves the clock on as the real one would.
    host_.sleep = [this](std::chrono::milliseconds d) {
      ++pauses_;
      // The clock moves before the hook runs, so a record written by the hook with clock_->now()
      // carries the time after the pause.
      clock_->advance(d);
      if (on_pause_) on_pause_();
    };
  }
  fs::path unit() const { return dir_.path() / "app.vyr.target.service"; }
  fs::path readiness() const { return dir_.path() / "readiness.json"; }
  // The expected version is fixed at "1.2.3". Records written without a version of their own are
  // accepted for it.
  Status activate() { return activate_remote_target_launch_agent(host_, "1.2.3", readiness()); }

  test_support::TempDir dir_;
  std::shared_ptr<FakeServiceManager> manager_;
  std::shared_ptr<time::FixedClock> clock_ = std::make_shared<time::FixedClock>(at(1'800'000'000));
  RemoteHost host_;
  int pauses_ = 0;
  // Empty unless a test sets it, which is why the pause checks it before the call.
  std::function<void()> on_pause_;
};

TEST_F(Activation, StepsAndTheirSentences) {
  using L = std::vector<std::string>;
  const time::TimePoint t0 = clock_->now();
  // The new process writes its record on restart.
  manager_->on_restart = [&] {
    manager_->pid = 5000;
    write_readiness(readiness(), {.written = t0, .pid = 5000, .nonce = std::string(32, 'b')});
  };
  // This is the record of the old process, 30 seconds old and with pid 4000. It must not end the
  // wait; the one written on restart does.
  write_readiness(readiness(), {.written = t0 - std::chrono::seconds(30), .pid = 4000});
  ASSERT_TRUE(activate().ok());
  // The process id is asked for after the restart, as before it the manager would still report the
  // old process. A single main_pid call shows that the first look already found the new record.
  EXPECT_EQ(manager_->calls, (L{"loaded", "enable", "restart", "main_pid"}));

  manager_->calls.clear();
  manager_->is_loaded = false;
  // The run above left the new process's record in place, so the old one is put back to make this
  // run wait for a restart again.
  write_readiness(readiness(), {.written = t0 - std::chrono::seconds(30), .pid = 4000});
  ASSERT_TRUE(activate().ok());
  EXPECT_EQ(manager_->calls, (L{"loaded", "load", "enable", "restart", "main_pid"}));

  const struct {
    const char* verb;
    const char* sentence;
    L calls;
  } failures[] = {
      {"load", kReceiverNotLoaded, {"loaded", "load"}},
      {"enable", kReceiverNotEnabled, {"loaded", "enable"}},
      {"restart", kReceiverNotRestarted, {"loaded", "enable", "restart"}},
  };
  // Loading is only asked for when the service is not loaded, so is_loaded is false for that row
  // alone. The list of calls has to end with the failing verb: no later step runs after a failure.
  for (const auto& f : failures) {
    manager_->calls.clear();
    manager_->is_loaded = std::string(f.verb) != "load";
    manager_->fails = f.verb;
    EXPECT_EQ(activate().error(), f.sentence);
    EXPECT_EQ(manager_->calls, f.calls) << f.verb;
  }

  manager_->calls.clear();
  manager_->fails.clear();
  // The unit file is checked first: without it the manager is not called at all.
  fs::remove(unit());
  EXPECT_EQ(activate().error(), kReceiverMissing);
  EXPECT_TRUE(manager_->calls.empty());
}

TEST_F(Activation, OnlyANewRecordOfTheReportedProcessEndsTheWait) {
  const time::TimePoint t0 = clock_->now();
  const std::string old_nonce(32, 'a');
  struct Case {
    const char* name;
    // Each row is a record that the restart leaves behind and that must not count as the new
    // process being ready, whether for its time, nonce, pid, version or attention flag.
    Readiness written;  // after the restart
  } never[] = {
      {"written before the lower bound", {.written = t0 - std::chrono::seconds(2), .pid = 5000, .nonce = std::string(32, 'b')}},
      {"the old nonce", {.written = t0, .pid = 5000, .nonce = old_nonce}},
      {"another process", {.written = t0, .pid = 4000, .nonce = std::string(32, 'b')}},
      {"another version", {.version = "1.2.4", .written = t0, .pid = 5000, .nonce = std::string(32, 'b')}},
      {"attention", {.written = t0, .pid = 5000, .nonce = std::string(32, 'b'), .attention = true}},
  };
  for (const auto& c : never) {
    // The old record is restored for every case, since the nonce of the new one is compared with
    // the nonce found before the restart.
    write_readiness(readiness(), {.written = t0 - std::chrono::seconds(30), .pid = 4000, .nonce = old_nonce});
    manager_->on_restart = [&] {
      manager_->pid = 5000;
      write_readiness(readiness(), c.written);
    };
    pauses_ = 0;
    EXPECT_EQ(activate().error(), kReceiverNotCurrent) << c.name;
    // Activation gives up only after the full number of attempts, and no unsuitable record cuts
    // the wait short.
    EXPECT_EQ(pauses_, kActivationAttempts) << c.name;
  }

  // A record that turns up late, within the attempts, ends the wait then.
  write_readiness(readiness(), {.written = t0 - std::chrono::seconds(30), .pid = 4000, .nonce = old_nonce});
  // This restart changes the pid but writes nothing, so the old record stays in place until the
  // hook replaces it.
  manager_->on_restart = [&] { manager_->pid = 5000; };
  pauses_ = 0;
  on_pause_ = [&] {
    // The record appears during the 40th pause and is found on the next look, so the count stops
    // at 40. Its time is read from the clock at that moment, because the clock has moved far
    // beyond t0 in the runs above.
    if (pauses_ == 40) write_readiness(readiness(), {.written = clock_->now(), .pid = 5000, .nonce = std::string(32, 'c')});
  };
  EXPECT_TRUE(activate().ok());
  EXPECT_EQ(pauses_, 40);
}

}  // namespace
}  // namespace vyr::remote
