// The Secret Service probe against real session buses started for the test:
// none, one without a Secret Service, and one with an unlocked keyring.
#include "vyr/platform/keyring.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include "vyr/common/process.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;

class KeyringProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vyr-keyring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }
  void TearDown() override {
    keyring_.reset();
    for (pid_t pid : daemons_) ::kill(pid, SIGTERM);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Env for the test's own daemons: a private home and runtime folder, so
  // no keyring file of the user is touched.
  std::vector<std::pair<std::string, std::string>> daemon_env() const {
    return {{"HOME", dir_.string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()}};
  }

  // Starts a session bus listening on `socket`; answers its address. It
  // activates no services, so only the daemons the test starts answer.
  std::string start_bus(const fs::path& socket) {
    const fs::path config = dir_ / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    process::Command command{"/usr/bin/dbus-daemon",
                             {"--config-file=" + config.string(), "--fork", "--print-address=1", "--print-pid=1"},
                             daemon_env(),
                             {}};
    auto run = process::run_capture(command);
    EXPECT_TRUE(run.ok() && run->exit.success()) << (run.ok() ? run->err : run.error());
    if (!run.ok()) return {};
    const std::string& out = run->out;
    const auto cut = out.find('\n');
    if (cut == std::string::npos) return {};
    daemons_.push_back(static_cast<pid_t>(std::atoi(out.c_str() + cut + 1)));
    return out.substr(0, cut);
  }

  // An unlocked keyring with a login collection (one empty line on its input
  // makes the login password empty), kept in the foreground so that the
  // test ends it.
  void start_keyring(const std::string& bus) {
    auto env = daemon_env();
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    process::Command command{
        "/bin/sh",
        {"-c", "printf '\\n' | exec /usr/bin/gnome-keyring-daemon --foreground --unlock --components=secrets"},
        env,
        {}};
    auto child = process::Child::spawn(command);
    ASSERT_TRUE(child.ok()) << child.error();
    keyring_ = std::move(*child);
  }

  // The daemon takes its name on the bus a moment after it starts.
  static bool reachable_within_seconds(int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!system_keyring().reachable()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  fs::path dir_;
  std::vector<pid_t> daemons_;
  std::shared_ptr<process::Child> keyring_;  // ended and reaped when dropped
};

TEST_F(KeyringProbeTest, NoSessionBusIsUnreachable) {
  test_support::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS").set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
  EXPECT_FALSE(system_keyring().reachable());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-such-socket").string());
  EXPECT_FALSE(system_keyring().reachable());
}

TEST_F(KeyringProbeTest, BusWithoutAnUnlockedKeyringIsUnreachableThenReachableOnceOneRuns) {
  const std::string bus = start_bus(dir_ / "bus-socket");
  ASSERT_FALSE(bus.empty());
  test_support::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus).set("HOME", dir_.string());
  EXPECT_FALSE(system_keyring().reachable());
  start_keyring(bus);
  EXPECT_TRUE(reachable_within_seconds(20));
}

TEST_F(KeyringProbeTest, RuntimeFolderBusIsFoundWithoutTheAddressVariable) {
  // The conventional socket place, as a login session has it.
  const std::string bus = start_bus(dir_ / "runtime" / "bus");
  ASSERT_FALSE(bus.empty());
  start_keyring(bus);
  test_support::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS").set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
  EXPECT_TRUE(reachable_within_seconds(20));
}

}  // namespace
}  // namespace vyr::platform
