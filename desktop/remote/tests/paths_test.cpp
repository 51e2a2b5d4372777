/*
 * Checks where the receiver's files are looked for: the config, readiness and warning files under
 * the data folder, and the trust pin in the resource folder or, failing that, at a fallback. The
 * paths are worked out anew on each call, so the test changes the file system between calls and
 * compares the answers.
 */
#include "vyr/remote/paths.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vyr::remote {
namespace {

using namespace testing;

TEST(RemoteTargetPaths, TrustPinFromTheResourceFolderElseTheFallback) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  RemoteHost host;
  host.resources = std::make_shared<FixedResourceFolder>(dir.path() / "Resources");
  const fs::path pin = dir.path() / "Resources" / kTrustPinRelativePath;

  // Absent: a development build's fallback, not tested for existence; a
  // release build's candidate itself.
  const fs::path fallback =
      development_trust_folder().empty() ? pin : development_trust_folder() / kTrustPinRelativePath;
  auto paths = remote_target_paths(host);
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->config_path, dir.path() / "data" / "app.vyr.target" / "config.json");
  EXPECT_EQ(paths->trust_pin_path, fallback);
  EXPECT_EQ(paths->readiness_path(), dir.path() / "data" / "app.vyr.target" / "readiness.json");
  EXPECT_EQ(paths->handoff_warning_path(), dir.path() / "data" / "app.vyr.target" / "handoff-warning.json");

  // A folder there is no pin; a regular file is, and so is a link to one.
  fs::create_directories(pin);
  // In a build without a development trust folder, fallback and pin are the same path, so this
  // line can only tell the two apart in a development build.
  EXPECT_EQ(remote_target_paths(host)->trust_pin_path, fallback);
  fs::remove(pin);
  test_support::write_file(dir.path() / "real-pin.json", "{}");
  fs::create_symlink(dir.path() / "real-pin.json", pin);
  // The answer is the path of the link itself, not of the file it points to.
  EXPECT_EQ(remote_target_paths(host)->trust_pin_path, pin);
  fs::remove(pin);
  test_support::write_file(pin, "{}");
  EXPECT_EQ(remote_target_paths(host)->trust_pin_path, pin);

  // If the resource folder can't be found there is no fallback: the call fails and puts its own
  // sentence before the reason it was given.
  host.resources = std::make_shared<FixedResourceFolder>(err("the package folder is unknown"));
  auto failed = remote_target_paths(host);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "VYR could not locate its trust resource: the package folder is unknown");
}

}  // namespace
}  // namespace vyr::remote
