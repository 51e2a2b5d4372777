#include "vyr/platform/executable.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_tests");
  // Under ctest the folder of the programs is known: it is exactly that file.
  if (const char* bin = std::getenv("VYR_TEST_BIN_DIR")) {
    EXPECT_EQ(*path, std::filesystem::canonical(std::filesystem::path(bin) / "platform_tests"));
  }
}

}  // namespace
}  // namespace vyr::platform
