// Presence tags: base-36 numbers checked against Python's int(text, 36), the
// schedule tag, and the progress family with its bounds.
#include <gtest/gtest.h>

#include "vyr/client/progress.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"

namespace vyr::client {
namespace {

using json::Json;

// Python's reading of each text as a lowercase base-36 number of 1 to 13
// digits that fits 64 bits, or null.
Json python_base36(const std::vector<std::string>& texts) {
  // The texts go out as one JSON array argument and the answers come back as one JSON array in the
  // same order, so the caller can compare them by index.
  auto run = process::run_capture(
      {"/usr/bin/python3",
       {"-c",
        "import json,re,sys\n"
        "def f(t):\n"
        "  if not re.fullmatch('[0-9a-z]{1,13}', t): return None\n"
        "  v = int(t, 36)\n"
        "  return v if v < 2**64 else None\n"
        "print(json.dumps([f(t) for t in json.loads(sys.argv[1])]))",
        Json(texts).dump()},
       {},
       {}});
  EXPECT_TRUE(run.ok() && run->exit.success());
  // A run that did not start yields a null value of size 0, which the size assertion in the
  // base-36 test catches before any element is read.
  return run.ok() ? Json::parse(run->out) : Json();
}

TEST(PresenceTags, Base36NumbersReadAsPythonReadsThem) {
  // 3w5e11264sgsf is 2^64 - 1 and the text after it is 2^64, so that pair marks the overflow edge;
  // zzzzzzzzzzzzz has a legal length but is far too large. The two zero-padded ones both have the
  // value 1, but the first has 14 digits and is refused for its length alone.
  const std::vector<std::string> texts = {"0",  "z",  "10", "7s0", "3w5e11264sgsf", "3w5e11264sgsg", "zzzzzzzzzzzzz",
                                          "",   "A",  "1-", "00000000000001", "0000000000001", "-1", " 1", "1z"};
  const Json expected = python_base36(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto got = parse_base36(texts[i]);
    // A refused text becomes JSON null on both sides, so refusals are compared as strictly as
    // values.
    EXPECT_EQ(got ? Json(*got) : Json(nullptr), expected[i]);
  }
  // parse_parts: exactly the count, no empty piece.
  EXPECT_EQ(parse_parts("1-w", 2), (std::vector<std::uint64_t>{1, 32}));
  // In turn: a trailing, a leading and a doubled dash, each leaving an empty piece, then one piece
  // too few, one too many, and no text at all.
  for (const char* bad : {"1-w-", "-1-w", "1--w", "1", "1-w-3", ""}) {
    EXPECT_FALSE(parse_parts(bad, 2)) << bad;
  }
}

TEST(PresenceTags, ScheduleIsTheOneScheduleTagWithinItsRange) {
  // The rows pin a range of 15 to 10080 minutes, both ends included: f is 15 and e is 14, while
  // 7s0 is 7*1296 + 28*36 = 10080 and 7s1 is one more. Leading zeros pass up to three digits. Two
  // schedule tags give nothing, even when the second is malformed, so a bad duplicate is not
  // skipped in favour of the good one.
  const struct {
    std::vector<std::string> tags;
    std::optional<std::uint32_t> minutes;
  } rows[] = {
      {{"vyr-schedule-f"}, 15},
      {{"other", "vyr-schedule-7s0"}, 10'080},
      {{"vyr-schedule-e"}, std::nullopt},
      {{"vyr-schedule-7s1"}, std::nullopt},
      {{"vyr-schedule-00f"}, 15},
      {{"vyr-schedule-000f"}, std::nullopt},
      {{"vyr-schedule-F"}, std::nullopt},
      {{"vyr-schedule-"}, std::nullopt},
      {{"vyr-schedule-f", "vyr-schedule-g"}, std::nullopt},
      {{"vyr-schedule-f", "vyr-schedule-"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Json(row.tags).dump());
    EXPECT_EQ(parse_presence_schedule(row.tags), row.minutes);
  }
}

// A valid progress family; each row replaces or adds tags.
std::vector<std::string> progress_tags(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // In decimal: source 1 of 32; 10 of 100 files; 56 of 100 KiB scanned and 3 uploaded; 5 objects
  // prepared of 10, with 3 uploaded and 4 reused; 123456 seconds elapsed. Tests below rely on
  // these numbers, so a change here must be carried into the expected JSON.
  std::vector<std::string> tags = {"vyr-progress-v1", "vyr-phase-up",   "vyr-src-1-w",
                                   "vyr-files-a-2s", "vyr-b-1k-2s-3", "vyr-o-5-a-3-4",
                                   "vyr-updated-spduo0", "vyr-elapsed-2n9c"};
  for (const auto& [prefix, tag] : changes) {
    bool replaced = false;
    for (auto& t : tags) {
      // Only the first tag that starts with the prefix is replaced. A prefix that matches none,
      // such as vyr-files-x, makes the new tag an addition, which is how the rows get a second
      // files or elapsed tag.
      if (!replaced && t.rfind(prefix, 0) == 0) {
        t = tag;
        replaced = true;
      }
    }
    if (!replaced) tags.push_back(tag);
  }
  std::vector<std::string> out;
  for (auto& t : tags) {
    // An empty replacement means removal, so a row drops a tag by mapping its prefix to an empty
    // text.
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

TEST(PresenceTags, ProgressReadsEveryFamilyMemberOrNothing) {
  // Python decodes the same digits, so the expected numbers do not come from the parser under
  // test. The indexes into n below follow this order, not the order of the tags.
  const Json n = python_base36({"a", "2s", "1k", "3", "5", "4", "spduo0", "2n9c"});
  const auto p = parse_presence_progress(progress_tags());
  ASSERT_TRUE(p);
  // The byte tag counts KiB, so 1k becomes 56 * 1024 = 57344 bytes. The object tag reads prepared,
  // total, uploaded, reused.
  const Json expected = {{"phase", "uploading"},
                         {"sourceIndex", 1},
                         {"sourceCount", 32},
                         {"filesScanned", n[0]},
                         {"totalFiles", n[1]},
                         {"bytesScanned", n[2].get<std::uint64_t>() * 1024},
                         {"totalBytes", n[1].get<std::uint64_t>() * 1024},
                         {"objectsPrepared", n[4]},
                         {"totalObjects", n[0]},
                         {"objectsUploaded", n[3]},
                         {"objectsReused", n[5]},
                         {"bytesUploaded", n[3].get<std::uint64_t>() * 1024},
                         {"resumedPreparation", false},
                         {"lastProgressAt", "2025-01-01T00:00:00+00:00"},
                         {"elapsedSeconds", n[7]}};
  EXPECT_EQ(p->to_json(), expected);
  // Ties the digits in the update tag to the date expected above: this is the Unix time of
  // 2025-01-01T00:00:00Z.
  EXPECT_EQ(n[6], 1735689600);

  // Each row spoils one thing in the valid family, and that must lose the whole progress, not just
  // one field. The numbers sit just past their limits where there is one: x is 33 sources against
  // 32, and lflt is 1000001 objects.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
  } none[] = {
      {"no progress tag", {{"vyr-progress-v1", ""}}},
      {"second files tag", {{"vyr-files-x", "vyr-files-1-2"}}},
      {"unknown phase", {{"vyr-phase-", "vyr-phase-zz"}}},
      {"phase tag too long", {{"vyr-phase-", "vyr-phase-upx"}}},
      {"33 sources", {{"vyr-src-", "vyr-src-0-x"}}},
      {"index above count", {{"vyr-src-", "vyr-src-3-2"}}},
      {"more files scanned than total", {{"vyr-files-", "vyr-files-3-2"}}},
      {"more bytes scanned than total", {{"vyr-b-", "vyr-b-3-2-0"}}},
      {"uploaded above total objects", {{"vyr-o-", "vyr-o-0-3-5-1"}}},
      {"reused above total objects", {{"vyr-o-", "vyr-o-0-3-1-5"}}},
      {"object count above a million", {{"vyr-o-", "vyr-o-lflt-0-0-0"}}},
      {"three object numbers", {{"vyr-o-", "vyr-o-1-2-3"}}},
      {"update time past 9999", {{"vyr-updated-", "vyr-updated-3w5e11264"}}},
      {"update time missing", {{"vyr-updated-", ""}}},
      {"empty update number", {{"vyr-updated-", "vyr-updated-"}}},
      {"upper-case digit", {{"vyr-b-", "vyr-b-1K-2s-3"}}},
  };
  for (const auto& row : none) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parse_presence_progress(progress_tags(row.changes)));
  }

  // These rows must still parse. An object total of 0 counts as unknown, so 5 uploaded and 7
  // reused pass. KiB counts that overflow when multiplied by 1024 stop at UINT64_MAX; 2^54 is the
  // first that does. The elapsed tag is optional: missing, doubled, malformed or above 2^53 - 1,
  // it only leaves its own field unset, unlike a bad update tag.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> changes;
    std::function<void(const AgentBackupProgress&)> check;
  } kept[] = {
      {"no object total skips the upper bounds", {{"vyr-o-", "vyr-o-0-0-5-7"}},
       [](const AgentBackupProgress& q) { EXPECT_EQ(q.objects_uploaded, 5u); }},
      {"kibibytes saturate", {{"vyr-b-", "vyr-b-0-3w5e11264sgsf-3w5e11264sgsf"}},
       [](const AgentBackupProgress& q) { EXPECT_EQ(q.bytes_uploaded, UINT64_MAX); }},
      {"2^54 KiB saturates", {{"vyr-b-", "vyr-b-0-4xdkkfek4xs-4xdkkfek4xs"}},
       [](const AgentBackupProgress& q) { EXPECT_EQ(q.total_bytes, UINT64_MAX); }},
      {"resuming", {{"vyr-phase-", "vyr-phase-rs"}},
       [](const AgentBackupProgress& q) { EXPECT_TRUE(q.resumed_preparation); }},
      {"last representable second", {{"vyr-updated-", "vyr-updated-38et6qnz"}},
       [](const AgentBackupProgress& q) { EXPECT_EQ(q.last_progress_at, "9999-12-31T23:59:59+00:00"); }},
      {"no elapsed tag", {{"vyr-elapsed-", ""}},
       [](const AgentBackupProgress& q) { EXPECT_FALSE(q.to_json().contains("elapsedSeconds")); }},
      {"two elapsed tags", {{"vyr-elapsed-x", "vyr-elapsed-1"}},
       [](const AgentBackupProgress& q) { EXPECT_FALSE(q.elapsed_seconds); }},
      {"elapsed of 2^53", {{"vyr-elapsed-", "vyr-elapsed-2gosa7pa2gw"}},
       [](const AgentBackupProgress& q) { EXPECT_FALSE(q.elapsed_seconds); }},
      {"elapsed of 2^53 - 1", {{"vyr-elapsed-", "vyr-elapsed-2gosa7pa2gv"}},
       [](const AgentBackupProgress& q) { EXPECT_EQ(q.elapsed_seconds, (std::uint64_t{1} << 53) - 1); }},
      {"malformed elapsed", {{"vyr-elapsed-", "vyr-elapsed-?"}},
       [](const AgentBackupProgress& q) { EXPECT_FALSE(q.elapsed_seconds); }},
  };
  for (const auto& row : kept) {
    SCOPED_TRACE(row.name);
    const auto q = parse_presence_progress(progress_tags(row.changes));
    // Must stay fatal, since the check below dereferences the result.
    ASSERT_TRUE(q);
    row.check(*q);
  }
}

}  // namespace
}  // namespace vyr::client
