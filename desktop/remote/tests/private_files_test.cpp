/*
 * Exercises the writer and the bounded reader for private JSON files against real files in a
 * temporary folder. The writing tests compare the bytes with what Python's json module prints,
 * check the modes of file and folder, and run two threads that write and read back side by side.
 * The reading tests lay out one path in several shapes, then use the reader's hook to alter the
 * file between its steps. A missing file counts as a success without a value, apart from the
 * refusals, which carry a sentence.
 */
#include "vyr/remote/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "fixtures.hpp"

namespace vyr::remote {
namespace {

using namespace testing;
using json::Json;

TEST(RemotePrivateJson, WritesPythonsIndentedFormPrivately) {
  test_support::TempDir dir;
  // Neither `state` nor `deeper` exists yet, so the writer has to make them; the folder mode 700
  // checked below is the one it gave to the new parent.
  const fs::path target = dir.path() / "state" / "deeper" / "replication.json";
  const Json record = {{"schema", "vyr.example.v1"}, {"destination", "/Volumes/Caf\xC3\xA9"},
                       {"count", 3}, {"list", Json::array({1, "two"})}, {"empty", Json::object()}};
  ASSERT_TRUE(write_remote_private_json(target, record).ok());
  const std::string expected = python(dir, R"(import json, sys
sys.stdout.write(json.dumps({"schema": "vyr.example.v1", "destination": "/Volumes/Caf\u00e9", "count": 3,
                             "list": [1, "two"], "empty": {}}, indent=2, ensure_ascii=False))
)");
  EXPECT_EQ(test_support::read_file(target), expected);
  EXPECT_EQ(stat_mode(target), "600");
  EXPECT_EQ(stat_mode(target.parent_path()), "700");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

  auto no_parent = write_remote_private_json("replication.json", record);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "VYR remote settings path is invalid.");

  // A folder that cannot be made: the system's text, nothing written.
  test_support::write_file(dir.path() / "plain", "x");
  // `plain` is a regular file, so making a folder of that name fails with ENOTDIR, number 20.
  auto blocked = write_remote_private_json(dir.path() / "plain" / "fleet-results.json", record);
  ASSERT_FALSE(blocked.ok());
  EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
}

TEST(RemotePrivateJson, TwoWritersInOneProcessNeverShareATemporaryFile) {
  test_support::TempDir dir;
  const fs::path replication = dir.path() / "replication.json";
  const fs::path fleet = dir.path() / "fleet-results.json";
  std::atomic<bool> failed{false};
  auto writer = [&](const fs::path& path, const std::string& kind) {
    for (int i = 0; i < 200 && !failed; ++i) {
      // The padding grows by 37 bytes a round and wraps at 4000: round 108 has 3996 bytes, round
      // 109 has 33. Bytes left over from a longer record would show up as a parse error after the
      // shorter one.
      Json record = {{"kind", kind}, {"round", i}, {"padding", std::string(static_cast<std::size_t>(i * 37 % 4000), 'p')}};
      if (!write_remote_private_json(path, record).ok()) failed = true;
      auto bytes = read_private_bounded_file_with_hook(path, kMaxFleetResultHistoryBytes);
      auto value = bytes.ok() && *bytes ? json::parse_strict(**bytes) : Result<Json, json::ParseError>(err(json::ParseError{}));
      if (!value || (*value)["kind"] != kind) failed = true;
    }
  };
  std::thread a(writer, replication, "replica");
  std::thread b(writer, fleet, "fleet");
  a.join();
  b.join();
  EXPECT_FALSE(failed);
}

TEST(RemotePrivateRead, RefusesWhatIsNotOneStablePrivateFile) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "fleet-results.json";
  const std::string unsafe = "VYR fleet result permissions are unsafe.";
  const std::string large = "VYR fleet result history is too large.";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<std::string> sentence;  // none: read whole
  } cases[] = {
      {"0600", [&] { test_support::write_file(path, "{}", 0600); }, std::nullopt},
      {"0640", [&] { test_support::write_file(path, "{}", 0640); }, unsafe},
      {"0604", [&] { test_support::write_file(path, "{}", 0604); }, unsafe},
      {"link to a private file",
       [&] {
         test_support::write_file(dir.path() / "real.json", "{}");
         fs::create_symlink(dir.path() / "real.json", path);
       },
       unsafe},
      {"folder", [&] { fs::create_directory(path); }, unsafe},
      {"at the limit", [&] { test_support::write_file(path, std::string(kMaxFleetResultHistoryBytes, ' ')); },
       std::nullopt},
      {"one byte over", [&] { test_support::write_file(path, std::string(kMaxFleetResultHistoryBytes + 1, ' ')); },
       large},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // remove_all clears a file, a folder or a link alike, and takes away the link itself, not
    // `real.json` behind it. The error code overload keeps a failed removal from throwing.
    fs::remove_all(path, ec);
    c.make();
    auto read = read_private_bounded_file_with_hook(path, kMaxFleetResultHistoryBytes);
    if (c.sentence) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), *c.sentence) << c.name;
    } else {
      ASSERT_TRUE(read.ok() && *read) << c.name;
      EXPECT_EQ(**read, test_support::read_file(path)) << c.name;
    }
  }
  fs::remove_all(path);
  auto missing = read_private_bounded_file_with_hook(path, kMaxFleetResultHistoryBytes);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(RemotePrivateRead, AFileSwappedOrChangedUnderTheReader) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "fleet-results.json";
  const fs::path other = dir.path() / "other.json";
  // rename puts another inode at the path in one step, while a descriptor that is already open
  // still refers to the old file.
  const auto swap = [&] {
    test_support::write_file(other, "{\"other\":1}");
    fs::rename(other, path);
  };
  // The step decides the sentence: a swap after the path was checked but before the open is
  // reported as a change while opening, later ones as a change while reading. The chmod and remove
  // cases leave the bytes already read intact, so the reader must compare more than content.
  struct Case {
    ReadStep step;
    std::function<void()> change;
    const char* sentence;
  } cases[] = {
      {ReadStep::checked, swap, "VYR fleet result history changed while it was being opened."},
      {ReadStep::opened, swap, "VYR fleet result history changed while it was being read."},
      {ReadStep::read, swap, "VYR fleet result history changed while it was being read."},
      {ReadStep::read, [&] { ::chmod(path.c_str(), 0640); }, "VYR fleet result history changed while it was being read."},
      {ReadStep::read, [&] { fs::remove(path); }, "VYR fleet result history changed while it was being read."},
      {ReadStep::opened,
       [&] {
         // Same inode, new bytes: the size and times differ after the read.
         test_support::write_file(path, "{\"grown\":true}");
       },
       "VYR fleet result history changed while it was being read."},
  };
  for (const auto& c : cases) {
    test_support::write_file(path, "{}");
    auto read = read_private_bounded_file_with_hook(path, kMaxFleetResultHistoryBytes, [&](ReadStep step) {
      if (step == c.step) c.change();
    });
    ASSERT_FALSE(read.ok()) << c.sentence;
    EXPECT_EQ(read.error(), c.sentence);
  }
}

}  // namespace
}  // namespace vyr::remote
