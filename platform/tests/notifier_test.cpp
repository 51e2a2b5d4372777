// libnotify's call on a private session bus, as dbus-monitor (not our code)
// sees it. Runs under testing/notify/with-notification-server.sh.
#include "vyr/platform/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "vyr/test_support/files.hpp"

namespace vyr::platform {
namespace {

// The monitor's log once it holds `needle`, or what it holds after 10 s.
std::string monitor_log_with(const std::string& needle) {
  const char* log = std::getenv("VYR_NOTIFY_MONITOR_LOG");
  if (log == nullptr) return {};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  for (;;) {
    text = test_support::read_file(log);
    if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() > give_up) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(DesktopNotifier, SendsNotifyWithTheExactTexts) {
  ASSERT_NE(std::getenv("VYR_NOTIFY_MONITOR_LOG"), nullptr) << "run under with-notification-server.sh";
  DesktopNotifier notifier("Vyr");
  const std::string title = "Vyr recovery point ready";
  const std::string body = "The scheduled snapshot and requested verification completed.";
  ASSERT_TRUE(notifier.notify(title, body).ok());

  const std::string log = monitor_log_with("member=Notify");
  const auto call = log.find("member=Notify");
  ASSERT_NE(call, std::string::npos) << log;
  // dbus-monitor prints the arguments in order: app name, replaces id,
  // icon, summary, body.
  const std::string args = log.substr(call);
  const auto app = args.find("string \"Vyr\"");
  const auto summary = args.find("string \"" + title + "\"");
  const auto text = args.find("string \"" + body + "\"");
  ASSERT_NE(app, std::string::npos) << args;
  ASSERT_NE(summary, std::string::npos) << args;
  ASSERT_NE(text, std::string::npos) << args;
  EXPECT_LT(app, summary);
  EXPECT_LT(summary, text);

  // A second notification goes out as well (the library stays set up).
  ASSERT_TRUE(notifier.notify("Vyr needs attention",
                              "The scheduled protection job did not complete. Open Vyr for details.")
                  .ok());
  EXPECT_NE(monitor_log_with("Open Vyr for details.").find("Open Vyr for details."), std::string::npos);
}

}  // namespace
}  // namespace vyr::platform
