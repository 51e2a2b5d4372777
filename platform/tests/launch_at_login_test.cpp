// The XDG autostart entry: where it lies, what its Exec says, and that
// desktop-file-validate (not our code) accepts it.
#include "vyr/platform/launch_at_login.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vyr/test_support/files.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::platform {
namespace {

namespace fs = std::filesystem;
using vyr::test_support::ScopedEnv;
using vyr::test_support::TempDir;

TEST(AutostartExec, QuotesByTheDesktopEntryRules) {
  struct Case {
    std::string path;
    std::string value;  // as written in the file
  };
  const std::vector<Case> cases = {
      {"/opt/vyr/vyr-desktop", R"("/opt/vyr/vyr-desktop")"},
      {"/opt/My Apps/vyr-desktop", R"("/opt/My Apps/vyr-desktop")"},
      {"/opt/100%/vyr", R"("/opt/100%%/vyr")"},
      {"/opt/a\"b/$HOME/`x`", R"("/opt/a\\"b/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/tab\there/new\nline", R"("/opt/tab\there/new\nline")"},
      {"/opt/'single' ;|&<>~*?#()", R"x("/opt/'single' ;|&<>~*?#()")x"},
      {"/opt/Sauvegarde été", "\"/opt/Sauvegarde été\""},
  };
  for (const auto& c : cases) {
    auto value = autostart_exec_value(c.path);
    ASSERT_TRUE(value.ok()) << c.path;
    EXPECT_EQ(*value, c.value) << c.path;
  }
  EXPECT_FALSE(autostart_exec_value("relative/vyr").ok());
  EXPECT_FALSE(autostart_exec_value("/opt/\xff/vyr").ok());
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (tmp / "config").string());
  const fs::path exe = tmp / "My Programs" / "vyr-desktop";
  XdgAutostart autostart("app.vyr.desktop", exe);
  const fs::path entry = tmp / "config" / "autostart" / "app.vyr.desktop.desktop";
  ASSERT_EQ(autostart.entry_path(), entry);

  ASSERT_TRUE(autostart.enable().ok());
  const std::string text = test_support::read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  // An outside validator reads it as a valid entry (warnings included).
  const std::string validated =
      test_support::run_command("desktop-file-validate '" + entry.string() + "' 2>&1; echo status=$?");
  EXPECT_EQ(validated, "status=0\n");

  ASSERT_TRUE(autostart.enable().ok());  // again: the same entry, replaced
  EXPECT_EQ(test_support::read_file(entry), text);
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(autostart.disable().ok());  // nothing to remove
  EXPECT_EQ(text.find("\nIcon="), std::string::npos) << "no icon given, none named";

  // With the icon beside the program: named as it is, still a valid entry.
  const fs::path icon = tmp / "My Programs" / "icons" / "128x128.png";
  XdgAutostart with_icon("app.vyr.desktop", exe, std::nullopt, icon);
  ASSERT_TRUE(with_icon.enable().ok());
  const std::string iconed = test_support::read_file(entry);
  EXPECT_NE(iconed.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << iconed;
  EXPECT_EQ(test_support::run_command("desktop-file-validate '" + entry.string() + "' 2>&1; echo status=$?"),
            "status=0\n");
  EXPECT_EQ(autostart_entry(exe, fs::path("icons/128x128.png")).value(), text) << "a relative icon is left out";
}

TEST(XdgAutostart, FailsWhenTheEntryCannotBeWrittenOrNamed) {
  TempDir tmp;
  test_support::write_file(tmp / "config", "a file where the folder should be");
  XdgAutostart blocked("app.vyr.desktop", "/opt/vyr", tmp / "config");
  EXPECT_FALSE(blocked.enable().ok());

  XdgAutostart relative("app.vyr.desktop", "vyr-desktop", tmp / "ok");
  EXPECT_FALSE(relative.enable().ok());
  EXPECT_FALSE(fs::exists(tmp / "ok" / "autostart" / "app.vyr.desktop.desktop"));
}

}  // namespace
}  // namespace vyr::platform
