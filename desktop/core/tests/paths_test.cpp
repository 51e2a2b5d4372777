// Resolving chosen folders and keeping paths apart.
#include <gtest/gtest.h>

#include "protection_support.hpp"
#include "vyr/core/paths.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

TEST(PathsOverlap, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  };
  const Case cases[] = {
      {"/Volumes/A", "/Volumes/A", true},
      {"/Volumes/A", "/Volumes/A/Backups", true},
      {"/Volumes/A/Backups", "/Volumes/A", true},  // symmetric
      {"/Volumes/A", "/Volumes/A/", true},         // trailing separator ignored
      {"/Volumes/A", "/Volumes/AB", false},        // whole components only
      {"/Volumes//A///B", "/Volumes/A/B/C", true},  // repeated separators count once
      {"/Volumes/./A/.", "/Volumes/A", true},       // "." ignored
      {"/Volumes/A/../B", "/Volumes/B", false},     // ".." is not resolved
      {"/Volumes/A/..", "/Volumes/A/../x", true},   // ...but is a component
      {"/Volumes/a", "/Volumes/A", false},          // case matters
      {"/", "/anything", true},
      {"Volumes/A", "/Volumes/A", false},  // a relative path lacks the root
      {"/Users/a/Docs", "/Users/a/Documents", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " vs " << c.a;
  }
}

class CanonicalDirectoryTest : public testing::ProtectionTest {};

TEST_F(CanonicalDirectoryTest, ResolvesLinksAndRelativeParts) {
  const fs::path real = folder("real/inner");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto via_link = canonical_directory((dir_ / "link" / "." / "inner" / ".." / "inner").string(), "backup destination");
  ASSERT_TRUE(via_link.ok()) << via_link.error();
  EXPECT_EQ(*via_link, fs::canonical(real));

  // A relative text is taken from the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto relative = canonical_directory("real/inner", "backup destination");
  fs::current_path(before);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, fs::canonical(real));
}

TEST_F(CanonicalDirectoryTest, FailuresNameTheRole) {
  testing::write_file(dir_ / "file", "x");
  fs::create_directory_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    fs::path path;
    const char* sentence;
  };
  const Case cases[] = {
      {dir_ / "missing", "The selected restore destination is no longer available."},
      {dir_ / "dangling", "The selected restore destination is no longer available."},
      {dir_ / "file" / "below", "The selected restore destination is no longer available."},
      {dir_ / "file", "The selected restore destination is not a folder."},
      {"", "The selected restore destination is no longer available."},
  };
  for (const auto& c : cases) {
    auto r = canonical_directory(c.path.string(), "restore destination");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error(), c.sentence) << c.path;
  }
}

TEST(PathText, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(path_text(fs::path("/tmp/a\xff" "b")), "/tmp/a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text(fs::path("/tmp/caf\xC3\xA9")), "/tmp/caf\xC3\xA9");
}

}  // namespace
}  // namespace vyr::core
