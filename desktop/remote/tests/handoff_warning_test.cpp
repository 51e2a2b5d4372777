/*
 * Checks how a failed handoff is kept as a small private JSON file and read back for the status.
 * Saving cuts long texts to the reader's limits, writes a temporary file and publishes it under
 * the final name; loading returns nothing unless the file's mode, size, keys and values all pass.
 * Recording an outcome sits on top of both: a failure saves a warning, and a success removes the
 * one that is there. The tests share no state, as each has its own temporary folder.
 */
#include "vyr/remote/handoff_warning.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures.hpp"

namespace vyr::remote {
namespace {

using namespace testing;
using json::Json;

// The nanoseconds are added to the whole seconds, so at(1767323045, 120'000'000) is 0.12 seconds
// after 03:04:05.
time::TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return time::TimePoint(std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos));
}

// The arguments go into the JSON unescaped, so they must not contain quotes or backslashes. extra
// lands between the message and the closing brace and has to bring its own leading comma.
std::string warning_text(const std::string& version, const std::string& attempted, const std::string& message,
                         const std::string& extra = "") {
  return "{\n  \"schema\": \"vyr.target-handoff-warning.v1\",\n  \"expectedVersion\": \"" + version +
         "\",\n  \"attemptedAt\": \"" + attempted + "\",\n  \"message\": \"" + message + "\"" + extra + "\n}\n";
}

TEST(HandoffWarning, SavedAsPythonWritesItPrivately) {
  test_support::TempDir dir;
  // The "state" folder does not exist yet, so the save has to create it, and the mode 700 checked
  // below is the one the save gave it.
  const fs::path path = dir.path() / "state" / "handoff-warning.json";
  const time::FixedClock clock(at(1767323045));  // 2026-01-02T03:04:05Z
  ASSERT_TRUE(save_target_handoff_warning(path, "0.4.12", "The receiver did not start. \xE2\x80\x94 see \"log\"", clock).ok());
  // With ensure_ascii off, Python writes the dash as its three UTF-8 bytes, the same bytes passed
  // to the save above, and escapes only the quotes. A newline ends the file.
  const std::string expected = python(dir, R"(import json, sys
sys.stdout.write(json.dumps({"schema": "vyr.target-handoff-warning.v1", "expectedVersion": "0.4.12",
    "attemptedAt": "2026-01-02T03:04:05+00:00", "message": "The receiver did not start. \u2014 see \"log\""},
    indent=2, ensure_ascii=False) + "\n")
)");
  EXPECT_EQ(test_support::read_file(path), expected);
  EXPECT_EQ(stat_mode(path), "600");
  EXPECT_EQ(stat_mode(path.parent_path()), "700");
  auto loaded = load_target_handoff_warning(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->attempted_at, "2026-01-02T03:04:05+00:00");
  // One entry in the folder means that no temporary file was left beside the warning.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // A fraction is written with as few groups of three digits as it needs.
  ASSERT_TRUE(save_target_handoff_warning(path, "v", "m", time::FixedClock(at(1767323045, 120'000'000))).ok());
  EXPECT_EQ(load_target_handoff_warning(path)->attempted_at, "2026-01-02T03:04:05.120+00:00");
}

// Cut by characters, a message of multi-byte characters was saved longer
// than the reader takes, and the warning vanished from the status.
TEST(HandoffWarning, LongTextsAreCutToTheReadersByteLimitsAtACharacter) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "handoff-warning.json";
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";  // 90 bytes
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";  // 800 bytes
  // The byte counts are what must remain after the cut. The limit for the version is 64: 21 euro
  // signs take 63 bytes and a 22nd would end at 66. The limit for the message is 300: 150 accents
  // fill it exactly, but after a leading "x" only 149 fit, 1 + 298 = 299.
  const struct {
    std::string version, message;
    std::size_t version_bytes, message_bytes;
  } cases[] = {
      {"0.4.12", std::string(400, 'x'), 6, 300},
      {euros, accents, 63, 300},
      {std::string(64, 'v'), "x" + accents, 64, 299},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_target_handoff_warning(path, c.version, c.message).ok());
    auto loaded = load_target_handoff_warning(path);
    ASSERT_TRUE(loaded) << c.message_bytes;
    // The expected text is a plain prefix of the input, so nothing such as an ellipsis may be
    // added where it was cut.
    EXPECT_EQ(loaded->expected_version, c.version.substr(0, c.version_bytes));
    EXPECT_EQ(loaded->message, c.message.substr(0, c.message_bytes));
  }
}

TEST(HandoffWarning, ReaderTakesOnlyAValidPrivateFile) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "handoff-warning.json";
  const std::string valid = warning_text("0.4.12", "2026-01-02T03:04:05+00:00", "M");
  // Spaces after the object are valid JSON, so this file of exactly 16384 bytes differs from the
  // valid one only in size, and one more space tips it over the limit.
  const std::string padded = valid + std::string(16384 - valid.size(), ' ');
  // Limits come in pairs, one value that is read and the next that is not: 300 and 301 bytes of
  // message, 16384 and 16385 bytes of file. Empty texts are read, but a time without an offset is
  // not.
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    bool read;
  } cases[] = {
      {"valid", valid, 0600, true},
      {"0640", valid, 0640, false},
      {"16384 bytes", padded, 0600, true},
      {"16385 bytes", padded + " ", 0600, false},
      {"extra key", warning_text("0.4.12", "2026-01-02T03:04:05+00:00", "M", ",\n  \"extra\": 1"), 0600, false},
      {"repeated key", warning_text("0.4.12", "2026-01-02T03:04:05+00:00", "M", ",\n  \"message\": \"N\""), 0600, false},
      {"300-byte message", warning_text("0.4.12", "2026-01-02T03:04:05Z", std::string(300, 'm')), 0600, true},
      {"301-byte message", warning_text("0.4.12", "2026-01-02T03:04:05Z", std::string(301, 'm')), 0600, false},
      {"65-byte version", warning_text(std::string(65, '1'), "2026-01-02T03:04:05Z", "M"), 0600, false},
      {"empty version and message", warning_text("", "2026-01-02T03:04:05-07:00", ""), 0600, true},
      {"no offset", warning_text("0.4.12", "2026-01-02T03:04:05", "M"), 0600, false},
      {"other schema",
       "{\"schema\":\"vyr.target-handoff-warning.v2\",\"expectedVersion\":\"1\",\"attemptedAt\":"
       "\"2026-01-02T03:04:05Z\",\"message\":\"M\"}",
       0600, false},
      {"missing key", "{\"schema\":\"vyr.target-handoff-warning.v1\",\"expectedVersion\":\"1\",\"message\":\"M\"}",
       0600, false},
      {"not an object", "[]", 0600, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without the file, so neither the bytes nor the mode of the case before can
    // decide its result.
    fs::remove(path, ec);
    test_support::write_file(path, c.bytes, c.mode);
    EXPECT_EQ(load_target_handoff_warning(path).has_value(), c.read) << c.name;
  }
  fs::remove(path);
  // The link points to a file with valid text, so the contents give no reason to refuse it.
  test_support::write_file(dir.path() / "real.json", valid);
  fs::create_symlink(dir.path() / "real.json", path);
  EXPECT_FALSE(load_target_handoff_warning(path)) << "link";
  fs::remove(path);
  EXPECT_FALSE(load_target_handoff_warning(path)) << "missing";
}

TEST(HandoffWarning, RecordingAnOutcomeAndTheSaversSentences) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "handoff-warning.json";
  record_target_handoff_result(path, "0.4.12", ok_status());  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(path));
  // The error text of the failed status becomes the message of the warning, unchanged.
  record_target_handoff_result(path, "0.4.12", Status(err("The receiver failed.")));
  auto saved = load_target_handoff_warning(path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->expected_version, "0.4.12");
  EXPECT_EQ(saved->message, "The receiver failed.");
  // A success clears the earlier failure, otherwise the status would go on showing a warning that
  // no longer holds.
  record_target_handoff_result(path, "0.4.12", ok_status());
  EXPECT_FALSE(fs::exists(path));

  // A stale temporary file of this process is replaced.
  test_support::write_file(dir.path() / (".handoff-warning-" + std::to_string(::getpid()) + ".tmp"), "stale");
  EXPECT_TRUE(save_target_handoff_warning(path, "1", "m").ok());
  // The folder was empty apart from the stale file, so a single entry means that it was used up
  // and only the warning remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A relative path is refused with a sentence of its own.
  EXPECT_EQ(save_target_handoff_warning("handoff-warning.json", "1", "m").error(),
            "VYR target handoff warning path is invalid.");
  // "plain" is a regular file, so no folder of that name can be created and the save fails before
  // there is anything to publish.
  test_support::write_file(dir.path() / "plain", "x");
  EXPECT_EQ(save_target_handoff_warning(dir.path() / "plain" / "handoff-warning.json", "1", "m").error(),
            "VYR could not save target handoff status.");
  // A directory already has the final name, and a file can't be renamed over a directory. The text
  // can still be written beside it, so it is the publishing step that fails, with its own
  // sentence.
  fs::create_directory(dir.path() / "occupied");
  fs::create_directory(dir.path() / "occupied" / "handoff-warning.json");
  fs::create_directory(dir.path() / "occupied" / "handoff-warning.json" / "inside");
  EXPECT_EQ(save_target_handoff_warning(dir.path() / "occupied" / "handoff-warning.json", "1", "m").error(),
            "VYR could not publish target handoff status.");
}

}  // namespace
}  // namespace vyr::remote
