#include "vyr/platform/folders.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vyr/test_support/scoped_env.hpp"

namespace vyr::platform {
namespace {

using vyr::test_support::ScopedEnv;

// The home folder of the real user as getent (not our code) reads it from
// the password database.
std::string getent_home() {
  const std::string command = "getent passwd " + std::to_string(::getuid()) + " | cut -d: -f6";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HomeDirectory, HomeVariableFirstThenThePasswordDatabase) {
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  EXPECT_EQ(home_directory(), std::filesystem::path("/home/someone"));

  const std::string expected = getent_home();
  ASSERT_FALSE(expected.empty());
  env.set("HOME", "");
  EXPECT_EQ(home_directory(), std::filesystem::path(expected));
  env.unset("HOME");
  EXPECT_EQ(home_directory(), std::filesystem::path(expected));
}

#if !defined(__APPLE__)
TEST(UserDirectories, XdgVariablesWhenAbsoluteElseUnderHome) {
  struct Case {
    const char* variable;
    std::optional<std::filesystem::path> (*lookup)();
    const char* fallback;
  };
  const Case cases[] = {
      {"XDG_DATA_HOME", user_data_directory, "/home/someone/.local/share"},
      {"XDG_CACHE_HOME", user_cache_directory, "/home/someone/.cache"},
      {"XDG_CONFIG_HOME", user_config_directory, "/home/someone/.config"},
  };
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    env.set(c.variable, "/srv/xdg");
    EXPECT_EQ(c.lookup(), std::filesystem::path("/srv/xdg"));
    env.set(c.variable, "relative/xdg");  // not absolute: ignored
    EXPECT_EQ(c.lookup(), std::filesystem::path(c.fallback));
    env.set(c.variable, "");
    EXPECT_EQ(c.lookup(), std::filesystem::path(c.fallback));
    env.unset(c.variable);
    EXPECT_EQ(c.lookup(), std::filesystem::path(c.fallback));
  }
}
#else
TEST(UserDirectories, LibraryFoldersUnderHome) {
  ScopedEnv env;
  env.set("HOME", "/Users/someone");
  EXPECT_EQ(user_data_directory(), std::filesystem::path("/Users/someone/Library/Application Support"));
  EXPECT_EQ(user_cache_directory(), std::filesystem::path("/Users/someone/Library/Caches"));
  EXPECT_EQ(user_config_directory(), std::filesystem::path("/Users/someone/Library/Application Support"));
}
#endif

TEST(LoginName, IsThePasswordDatabaseNameOfTheRealUser) {
  ScopedEnv env;
  env.set("USER", "someone-else").set("LOGNAME", "someone-else");
  FILE* pipe = ::popen("id -un", "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, pipe);
  ::pclose(pipe);
  std::string expected(buf, n);
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(login_name(), expected);
}

}  // namespace
}  // namespace vyr::platform
