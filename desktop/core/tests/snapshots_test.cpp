// Reading the engine's recovery-point list.
#include <gtest/gtest.h>

#include "protection_support.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {
namespace {

// Checks how parse_snapshots turns the engine's JSON list into records ordered newest first, and
// which output it refuses as a whole. The constant below is one complete engine element; with()
// parses it afresh, lets a test alter it and wraps the result in an array, so a case differs from
// the good record just in its own change. The ordering tests build their lists from
// engine_snapshot and engine_list instead.
constexpr const char* kOne =
    R"({"id":"a1","source":{"host":"h","userName":"u","path":"/Users/a/Docs"},"description":"d",)"
    R"("startTime":"2026-03-01T09:00:00.5Z","endTime":"2026-03-01T09:01:00Z",)"
    R"("stats":{"totalSize":1234,"excludedTotalSize":9,"fileCount":3,"cachedFiles":4,"dirCount":2,"errorCount":0},)"
    R"("rootEntry":{"name":"Docs","type":"d","obj":"kroot1","summ":{"size":1}},"retentionReason":["latest-1"]})";

// The list with one element whose members are replaced or removed.
std::string with(const std::function<void(json::Json&)>& change) {
  json::Json element = json::Json::parse(kOne);
  change(element);
  return "[" + element.dump() + "]";
}

TEST(ParseSnapshots, ReadsTheRecord) {
  // Whitespace around the array must be accepted, while the table below refuses trailing words and
  // a second array.
  auto list = parse_snapshots(std::string("\n  [") + kOne + "]\n\n");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  // The file count is fileCount plus cachedFiles, 3 + 4 = 7. The size is totalSize alone;
  // excludedTotalSize (9) plays no part in it.
  const SnapshotRecord expected{"a1", "/Users/a/Docs", "2026-03-01T09:00:00.5Z", "2026-03-01T09:01:00Z", 1234, 7, 2,
                                "kroot1"};
  EXPECT_EQ(list->front(), expected);
  // The answer's key order.
  EXPECT_EQ(json::to_compact(to_json(*list)),
            R"([{"id":"a1","sourcePath":"/Users/a/Docs","startTime":"2026-03-01T09:00:00.5Z",)"
            R"("endTime":"2026-03-01T09:01:00Z","totalSize":1234,"fileCount":7,"directoryCount":2,)"
            R"("rootObjectId":"kroot1"}])");
}

TEST(ParseSnapshots, Table) {
  struct Case {
    const char* name;
    std::string output;
    bool readable;
  };
  // Absent stats are allowed, but stats that are present must be complete and hold whole,
  // non-negative counts that fit 64 bits. 18446744073709551616 is 2^64, one above the largest, and
  // stands in raw text because no 64-bit integer can hold it. The last row edits the dumped text:
  // with id first, the opening up to the value's quote fills offsets 0 to 7, so replace(8, 2)
  // swaps @@ for C3 28, a UTF-8 lead byte without its continuation byte.
  const std::vector<Case> cases = {
      {"empty array", "[]\n", true},
      {"no stats", with([](json::Json& e) { e.erase("stats"); }), true},
      {"extra keys everywhere", with([](json::Json& e) { e["source"]["x"] = {1, 2}; }), true},
      {"empty output", "", false},
      {"only whitespace", " \n", false},
      {"object, not array", kOne, false},
      {"trailing text", std::string("[") + kOne + "] done", false},
      {"two documents", "[][]", false},
      {"stats null", with([](json::Json& e) { e["stats"] = nullptr; }), false},
      {"negative count", with([](json::Json& e) { e["stats"]["fileCount"] = -1; }), false},
      {"fractional count", with([](json::Json& e) { e["stats"]["dirCount"] = 1.5; }), false},
      {"count over 64 bits", R"([{"id":"a","source":{"path":"/p"},"startTime":"s","endTime":"e",)"
                             R"("stats":{"totalSize":18446744073709551616,"fileCount":0,"cachedFiles":0,)"
                             R"("dirCount":0},"rootEntry":{"obj":"o"}}])",
       false},
      {"stats without cachedFiles", with([](json::Json& e) { e["stats"].erase("cachedFiles"); }), false},
      {"missing rootEntry", with([](json::Json& e) { e.erase("rootEntry"); }), false},
      {"rootEntry without obj", with([](json::Json& e) { e["rootEntry"].erase("obj"); }), false},
      {"missing id", with([](json::Json& e) { e.erase("id"); }), false},
      {"id a number", with([](json::Json& e) { e["id"] = 7; }), false},
      {"source without path", with([](json::Json& e) { e["source"].erase("path"); }), false},
      {"missing endTime", with([](json::Json& e) { e.erase("endTime"); }), false},
      {"element not an object", "[1]", false},
      {"repeated key", R"([{"id":"a","id":"b","source":{"path":"/p"},"startTime":"s","endTime":"e",)"
                       R"("rootEntry":{"obj":"o"}}])",
       false},
      {"invalid UTF-8 in a string", with([](json::Json& e) { e["id"] = "@@"; }).replace(8, 2, "\xC3\x28"), false},
  };
  for (const auto& c : cases) {
    auto list = parse_snapshots(c.output);
    EXPECT_EQ(list.ok(), c.readable) << c.name;
    if (!list.ok()) {
      // The sentence is the same for each refused row, so a caller cannot tell from it which rule
      // was broken.
      EXPECT_EQ(list.error(), "Vyr could not understand the snapshot history.") << c.name;
    }
  }
  // A record without stats is still listed with zero counts, so a zero can also mean that the
  // engine gave no figures.
  auto bare = parse_snapshots(with([](json::Json& e) { e.erase("stats"); }));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->front().total_size, 0u);
  EXPECT_EQ(bare->front().file_count, 0u);
  EXPECT_EQ(bare->front().directory_count, 0u);
}

TEST(ParseSnapshots, FileCountSumWraps) {
  auto list = parse_snapshots(with([](json::Json& e) {
    // UINT64_MAX + 2 is 2^64 + 1, which leaves 1 in 64 bits. Each count fits on its own, so the
    // sum wraps and the list is not refused.
    e["stats"]["fileCount"] = UINT64_MAX;
    e["stats"]["cachedFiles"] = 2u;
  }));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->front().file_count, 1u);
}

// The engine writes 0 to 9 fraction digits without trailing zeros, so text
// order is not time order.
TEST(ParseSnapshots, OrderedByEndInstantNewestFirst) {
  using testing::engine_snapshot;
  // Compared as text, 06.51Z would fall below 06.5Z because '1' sorts before 'Z', and 06Z would
  // rise above 06.3Z because '.' sorts before 'Z'.
  const std::string output = testing::engine_list({
      engine_snapshot("six-three", "/a", "2026-03-03T09:00:06.3Z"),
      engine_snapshot("unreadable-b", "/a", "yesterday"),
      engine_snapshot("six-five", "/a", "2026-03-03T09:00:06.5Z"),
      engine_snapshot("tie-first", "/a", "2026-03-03T09:00:07Z"),
      engine_snapshot("six", "/a", "2026-03-03T09:00:06Z"),
      engine_snapshot("six-fifty-one", "/a", "2026-03-03T09:00:06.51Z"),
      engine_snapshot("tie-second", "/b", "2026-03-03T10:00:07+01:00"),  // the same instant
      engine_snapshot("unreadable-z", "/a", "zzz"),
      engine_snapshot("no-offset", "/a", "2026-03-03T09:00:08"),  // not RFC 3339: after all that are
  });
  auto list = parse_snapshots(output);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  // 10:00:07+01:00 is 09:00:07Z, so the two ties keep their listed order. Times that cannot be
  // read follow in falling text order: zzz, yesterday, then the one without an offset, although
  // its 09:00:08 looks later than the instants above it.
  EXPECT_EQ(ids, (std::vector<std::string>{"tie-first", "tie-second", "six-fifty-one", "six-five", "six-three", "six",
                                           "unreadable-z", "unreadable-b", "no-offset"}));
}

// The engine lists oldest first: that order, the reverse, and a rising list
// with a tie (whose two records keep their order) all come out newest first.
TEST(ParseSnapshots, OrderedLists) {
  using testing::engine_snapshot;
  struct Case {
    std::vector<std::pair<std::string, std::string>> listed;  // id, end time
    std::vector<std::string> expected;
  };
  // 02:00+01:00 equals 01:00Z, so t1 and t2 tie. Merely reversing that rising list would give c,
  // t2, t1, a, which is why it is listed beside the plain rising one.
  const Case cases[] = {
      {{{"a", "2026-01-01T00:00:00Z"}, {"b", "2026-01-01T01:00:00Z"}, {"c", "2026-01-01T02:00:00Z"}}, {"c", "b", "a"}},
      {{{"c", "2026-01-01T02:00:00Z"}, {"b", "2026-01-01T01:00:00Z"}, {"a", "2026-01-01T00:00:00Z"}}, {"c", "b", "a"}},
      {{{"a", "2026-01-01T00:00:00Z"}, {"t1", "2026-01-01T01:00:00Z"}, {"t2", "2026-01-01T02:00:00+01:00"},
        {"c", "2026-01-01T02:00:00Z"}},
       {"c", "t1", "t2", "a"}},
      {{{"only", "2026-01-01T00:00:00Z"}}, {"only"}},
  };
  for (const Case& c : cases) {
    std::vector<json::Json> listed;
    for (const auto& [id, end] : c.listed) listed.push_back(engine_snapshot(id, "/a", end));
    auto list = parse_snapshots(testing::engine_list(listed));
    ASSERT_TRUE(list.ok()) << list.error();
    std::vector<std::string> ids;
    for (const auto& r : *list) ids.push_back(r.id);
    EXPECT_EQ(ids, c.expected);
  }
}

}  // namespace
}  // namespace vyr::core
