#include "vyr/platform/service_manager.hpp"

#include <gtest/gtest.h>

#include "vyr/test_support/files.hpp"

#include <optional>
#include <string>
#include <vector>

namespace {

using vyr::platform::ServiceDefinition;
using vyr::platform::ServiceFlavour;

std::vector<std::string> line(const vyr::process::Command& c) {
  std::vector<std::string> out{c.program.string()};
  out.insert(out.end(), c.args.begin(), c.args.end());
  return out;
}

// Both spellings of the four steps, as the managers take them.
TEST(ServiceManager, CommandLinesOfBothManagers) {
  ServiceDefinition mac{ServiceFlavour::launchd, "/bin/launchctl", "app.vyr.target",
                        "/Library/LaunchAgents/app.vyr.target.plist", 501};
  const auto m = vyr::platform::service_commands(mac);
  using L = std::vector<std::string>;
  EXPECT_EQ(line(m.state), (L{"/bin/launchctl", "print", "gui/501/app.vyr.target"}));
  EXPECT_EQ(line(m.main_pid), line(m.state));
  ASSERT_EQ(m.load.size(), 1u);
  EXPECT_EQ(line(m.load[0]),
            (L{"/bin/launchctl", "bootstrap", "gui/501", "/Library/LaunchAgents/app.vyr.target.plist"}));
  EXPECT_EQ(line(m.enable), (L{"/bin/launchctl", "enable", "gui/501/app.vyr.target"}));
  EXPECT_EQ(line(m.restart), (L{"/bin/launchctl", "kickstart", "-k", "gui/501/app.vyr.target"}));

  ServiceDefinition linux_unit{ServiceFlavour::systemd, "/usr/bin/systemctl", "app.vyr.target.service",
                               "/opt/Vyr/Contents/MacOS/app.vyr.target.service", 1000};
  const auto s = vyr::platform::service_commands(linux_unit);
  EXPECT_EQ(line(s.state), (L{"/usr/bin/systemctl", "--user", "show", "-p", "LoadState", "--value",
                              "app.vyr.target.service"}));
  EXPECT_EQ(line(s.main_pid), (L{"/usr/bin/systemctl", "--user", "show", "-p", "MainPID", "--value",
                                 "app.vyr.target.service"}));
  ASSERT_EQ(s.load.size(), 2u);
  EXPECT_EQ(line(s.load[0]),
            (L{"/usr/bin/systemctl", "--user", "link", "/opt/Vyr/Contents/MacOS/app.vyr.target.service"}));
  EXPECT_EQ(line(s.load[1]), (L{"/usr/bin/systemctl", "--user", "daemon-reload"}));
  EXPECT_EQ(line(s.enable), (L{"/usr/bin/systemctl", "--user", "enable", "app.vyr.target.service"}));
  EXPECT_EQ(line(s.restart), (L{"/usr/bin/systemctl", "--user", "restart", "app.vyr.target.service"}));

  const auto here = vyr::platform::receiver_service_definition("app.vyr.target", "/usr/bin/systemctl", "/pkg");
  EXPECT_EQ(here.flavour, ServiceFlavour::systemd);
  EXPECT_EQ(here.definition_file, "/pkg/app.vyr.target.service");
}

TEST(ServiceManager, ProcessIdParsers) {
  struct Case {
    std::string output;
    std::optional<std::uint32_t> launchd;
  };
  const Case cases[] = {
      {"gui/501/app.vyr.target = {\n\tactive count = 1\n\tpid = 4242\n}\n", 4242},
      {"\t \tpid = 17\r\n", 17},                      // indented, CR before LF
      {"pid = 12a\npid = 99\n", 99},                   // the first valid line counts
      {"pid = +7\n", 7},
      {"pid = ++7\npid = -7\npid =7\npid = \n", std::nullopt},
      {"pid = 4294967295\n", 4294967295u},
      {"pid = 4294967296\n", std::nullopt},
      {"state = running\n", std::nullopt},
      {"pid = 5\xff\n", std::nullopt},                 // not UTF-8 anywhere: none
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vyr::platform::parse_launchd_pid(c.output), c.launchd) << c.output;
  }
  EXPECT_EQ(vyr::platform::parse_systemd_pid("4242\n"), 4242u);
  EXPECT_EQ(vyr::platform::parse_systemd_pid("  +7 \n"), 7u);
  EXPECT_EQ(vyr::platform::parse_systemd_pid("0\n"), std::nullopt);  // no process
  EXPECT_EQ(vyr::platform::parse_systemd_pid("12a\n"), std::nullopt);
  EXPECT_EQ(vyr::platform::parse_systemd_pid("\n"), std::nullopt);
  EXPECT_EQ(vyr::platform::parse_systemd_pid("1\xff"), std::nullopt);
}

}  // namespace

namespace {

// The manager's own exit status and output size decide before its text.
TEST(ServiceManager, AFailedOrFloodingCallReportsNoProcess) {
  vyr::test_support::TempDir dir;
  const auto manager = dir.path() / "systemctl";
  const struct {
    const char* script;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"echo 4242", 4242},
      {"echo 4242; exit 1", std::nullopt},
      {"echo 4242; head -c 1048577 /dev/zero | tr '\\0' ' '", std::nullopt},
      {"kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    vyr::test_support::write_file(manager, std::string("#!/bin/sh\n") + c.script + "\n", 0700);
    vyr::platform::CommandServiceManager m(
        ServiceDefinition{ServiceFlavour::systemd, manager, "app.vyr.target.service", dir.path() / "unit", 0});
    EXPECT_EQ(m.main_pid(), c.pid) << c.script;
  }
  vyr::platform::CommandServiceManager missing(
      ServiceDefinition{ServiceFlavour::systemd, dir.path() / "none", "app.vyr.target.service", dir.path() / "unit", 0});
  EXPECT_EQ(missing.main_pid(), std::nullopt);
  EXPECT_FALSE(missing.loaded());
}

}  // namespace
