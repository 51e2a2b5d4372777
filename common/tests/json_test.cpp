/*
 * Checks the JSON reader and writers mostly by comparison with an independent answer: Python's
 * json module for the output forms, text::utf8_lossy for damaged text, and parse_strict itself for
 * the streaming reader. Text enters through parse_strict or parse_strict_streaming, becomes a Json
 * that keeps member order or, through to_value_form, a SortedJson with ordered keys, and leaves
 * through to_file_form (indented), to_compact or exact_file_form. Refusals are checked as whole
 * messages with line and column, since callers see that wording. The tests share no state and can
 * run in any order.
 */
#include "vyr/common/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "reference.hpp"
#include "vyr/common/text.hpp"

namespace vyr::json {
namespace {

// Source text for the writer fixture: escapes and raw characters of every
// kind that the writers treat specially.
std::string writer_fixture() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    controls += buf;
  }
  // The same characters appear raw and as escapes, so a writer that kept the source spelling would
  // differ from Python. A doubled backslash here reaches the JSON text as one. The top-level keys
  // are deliberately out of order, with an empty key and a NUL key among them, so the sorted and
  // unsorted forms cannot come out equal by chance.
  return "{\"name\": \"Vyr \\\"quoted\\\" back\\\\slash / slash \\/\",\n"
         " \"unicode\": \"\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \\ud83d\\ude00 \\u00e9 \xE2\x80\xA8\",\n"
         " \"controls\": \"" + controls + "\\u007f\x7F\",\n"
         " \"short escapes\": \"\\b\\f\\n\\r\\t\",\n"
         " \"empty_list\": [], \"empty_object\": {},\n"
         " \"nested\": {\"z\": [[], {}, [1, [2, {}]]], \"b\": {\"c\": {}}, \"a\": [{\"y\": null, \"x\": []}]},\n"
         " \"numbers\": [0, 18446744073709551615, -9223372036854775808, -1, 1.5, -0.25, 1e300, 0.1, -0.0],\n"
         " \"flags\": [true, false, null],\n"
         " \"\": \"empty key\", \"z\": 1, \"\xC3\xA9\": 2, \"Z\": 3, \"a\": 4, \"\\u0000\": 5}";
}

TEST(JsonWriters, AllThreeFormsMatchPythonByteForByte) {
  const std::string source = writer_fixture();
  auto parsed = parse_strict(source);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;

  // Each form is printed as hex because the indented ones contain line feeds, which would break
  // the rule of one result per printed line. The results come back decoded, so they compare
  // directly with the writers' bytes.
  const auto expected = testref::python_map(
      "import json\n"
      "v = json.loads(args[0].decode(\"utf-8\"))\n"
      "for s in (json.dumps(v, indent=2, ensure_ascii=False),\n"
      "          json.dumps(v, separators=(\",\", \":\"), ensure_ascii=False),\n"
      "          json.dumps(v, indent=2, ensure_ascii=False, sort_keys=True),\n"
      "          json.dumps(v, separators=(\",\", \":\"), ensure_ascii=False, sort_keys=True)):\n"
      "  print(s.encode(\"utf-8\").hex())",
      {source});
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(to_file_form(*parsed), expected[0]);
  EXPECT_EQ(to_compact(*parsed), expected[1]);
  const SortedJson value = to_value_form(*parsed);
  EXPECT_EQ(to_file_form(value), expected[2]);
  EXPECT_EQ(to_compact(value), expected[3]);
  EXPECT_EQ(value.dump(), expected[3]);  // keys sort however the value is written
}

TEST(JsonWriters, InvalidUtf8IsReplacedPerMaximalSubpartNotThrown) {
  // C0 can never start a UTF-8 sequence and AF is then a stray continuation byte, so the key holds
  // two separate errors.
  const std::string bad_key = "k\xC0\xAF";
  // A truncated sequence counts as one error as far as it was well formed: F1 80 80, E1 80 and C2
  // give one replacement character each, the stray 80, 80 and BF one each, and the unfinished F0
  // 9F 98 at the end a single one.
  const std::string bad_value = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64\xF0\x9F\x98";
  Json v = Json::object();
  v[bad_key] = Json::array({bad_value});
  // The expected text comes from utf8_lossy, which ties the writers to the same replacement rule
  // as the rest of the text handling.
  const std::string key = text::utf8_lossy(bad_key), value = text::utf8_lossy(bad_value);
  EXPECT_EQ(to_compact(v), "{\"" + key + "\":[\"" + value + "\"]}");
  EXPECT_EQ(to_file_form(v), "{\n  \"" + key + "\": [\n    \"" + value + "\"\n  ]\n}");
  EXPECT_EQ(to_compact(to_value_form(v)), "{\"" + key + "\":[\"" + value + "\"]}");
  // What the writers produce is always readable again.
  EXPECT_TRUE(parse_strict(to_compact(v)).ok());
}

TEST(JsonWriters, ExactFileFormRefusesInvalidUtf8AnywhereAndOtherwiseMatches) {
  SortedJson good = to_value_form(Json::parse(R"({"b":[{"x":"café"}],"a":{},"c":[]})"));
  EXPECT_EQ(exact_file_form(good), to_file_form(good));
  // The first path overwrites a string inside an array element, the second adds a new member to
  // the empty object, so the check has to descend through both kinds of container.
  for (const char* path : {"/b/0/x", "/a/k"}) {
    SortedJson bad = good;
    bad[SortedJson::json_pointer(path)] = "ok\xFF";
    EXPECT_FALSE(exact_file_form(bad).has_value()) << path;
  }
  // Here the value is fine and only the key is damaged; keys need the same check as strings.
  SortedJson bad_key = good;
  bad_key["\xC0\xAF"] = 1;
  EXPECT_FALSE(exact_file_form(bad_key).has_value());
}

TEST(JsonReader, NumbersKeepTheirKind) {
  enum Kind { U, I, F };
  // The cases sit on both sides of each integer limit. 18446744073709551615 is 2^64-1 and stays
  // unsigned, while one more no longer fits and becomes a float; -9223372036854775808 is -2^63 and
  // stays signed, while one less becomes a float. A minus sign makes even zero signed, and a
  // fraction or exponent makes a float even of a whole value.
  const std::pair<const char*, Kind> cases[] = {
      {"0", U},
      {"18446744073709551615", U},
      {"18446744073709551616", F},
      {"-1", I},
      {"-0", I},
      {"-9223372036854775808", I},
      {"-9223372036854775809", F},
      {"1.0", F},
      {"1e2", F},
      {"1E+2", F},
      {"-0.0", F},
      {"1e-400", F},  // underflows to 0, still finite
  };
  for (const auto& [text, kind] : cases) {
    auto r = parse_strict(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(r->is_number_unsigned(), kind == U) << text;
    // is_number_integer is also true for unsigned numbers, so those have to be excluded to single
    // out the signed kind.
    EXPECT_EQ(r->is_number_integer() && !r->is_number_unsigned(), kind == I) << text;
    EXPECT_EQ(r->is_number_float(), kind == F) << text;
  }
  EXPECT_EQ(parse_strict("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  // This is 2^53+1, which a double cannot hold: a detour through floating point would give
  // 9007199254740992.
  EXPECT_EQ(parse_strict("[9007199254740993]")->at(0).get<std::uint64_t>(), 9007199254740993u);
  EXPECT_EQ(to_compact(*parse_strict("[18446744073709551615,-9223372036854775808]")),
            "[18446744073709551615,-9223372036854775808]");
}

TEST(JsonReader, IsUnsignedChecksWholeNonNegativeAndBound) {
  // The bound itself is allowed: 4294967295 passes and 4294967296 does not. The value decides
  // between signed and unsigned, so -0 passes, but a float is refused even when it is whole, as
  // with 1.0 and 1e0.
  const std::pair<const char*, bool> under_u32[] = {
      {"0", true},   {"4294967295", true}, {"4294967296", false}, {"-1", false},
      {"-0", true},  {"1.0", false},       {"1e0", false},        {"\"1\"", false},
      {"true", false}, {"null", false},
  };
  for (const auto& [text, want] : under_u32) {
    EXPECT_EQ(is_unsigned(*parse_strict(text), UINT32_MAX), want) << text;
  }
  EXPECT_TRUE(is_unsigned(*parse_strict("18446744073709551615")));
  // One past the 64-bit range is read as a float, so it fails even with no bound given.
  EXPECT_FALSE(is_unsigned(*parse_strict("18446744073709551616")));
  // The library stores an int as a signed number, so testing for the unsigned kind alone would
  // wrongly refuse this 5.
  EXPECT_TRUE(is_unsigned(Json(5)));  // built in memory from an int
  EXPECT_FALSE(is_unsigned(Json(-5)));
}

TEST(JsonReader, RefusesWithPositionedMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\" at line 1 column 8"},
      {"{\"a\":1,\"\\u0061\":2}", "duplicate key \"a\" at line 1 column 8"},
      {"{\"a\\\"b\":1, \"a\\\"b\":2}", "duplicate key \"a\\\"b\" at line 1 column 12"},
      {"{\n  \"x\": {\"\xC3\xA9\": 1, \"\xC3\xA9\": 2}\n}", "duplicate key \"\xC3\xA9\" at line 2 column 17"},
      {"[{}, {\"k\": [], \"k\": {}}]", "duplicate key \"k\" at line 1 column 16"},
      {"\xEF\xBB\xBF{}", "byte-order mark before the JSON value at line 1 column 1"},
      {"{} x", "unexpected data after the JSON value at line 1 column 4"},
      {"{}\n\n  {}", "unexpected data after the JSON value at line 3 column 3"},
      {"1 2", "unexpected data after the JSON value at line 1 column 3"},
      {"12x", "unexpected data after the JSON value at line 1 column 3"},
      {"\"s\",", "unexpected data after the JSON value at line 1 column 4"},
      {"truex", "unexpected data after the JSON value at line 1 column 5"},
      {"[1]]", "unexpected data after the JSON value at line 1 column 4"},
      {std::string("{}\0", 3), "NUL byte in the JSON text at line 1 column 3"},
      {std::string("[1,\0 2]", 7), "NUL byte in the JSON text at line 1 column 4"},
      {std::string("\"a\0\"", 4), "NUL byte in the JSON text at line 1 column 3"},
      {"{} // note", "unexpected data after the JSON value at line 1 column 4"},
      {"{\"a\":\"\xC3\x28\"}", "text is not valid UTF-8 at line 1 column 7"},
      {"{\"\xC3\xA9\":\"\xED\xA0\x80\"}", "text is not valid UTF-8 at line 1 column 7"},
      {"[\n\xE0\x80\xAF]", "text is not valid UTF-8 at line 2 column 1"},
      {"[1e400]", "number out of range at line 1 column 2"},
      {"{\"n\": -1e400 }", "number out of range at line 1 column 7"},
      {"[1,]", "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 1 column 4"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_strict(text);
    // The text is shown as hex because some cases hold NUL bytes or broken UTF-8.
    ASSERT_FALSE(r.ok()) << testref::to_hex(text);
    EXPECT_EQ(r.error().message, message) << testref::to_hex(text);
  }
}

TEST(JsonReader, RefusesWhatJsonDoesNotAllow) {
  const char* refused[] = {
      "01", "+1", ".5", "1.", "1e", "-", "NaN", "Infinity", "0x10", "'a'", "[1 2]", "{\"a\" 1}", "{a:1}",
      "{\"a\":1,}", "[", "{", "\"open", "\"tab\there\"", "\"\\ud800\"", "\"\\udc00x\"", "\"\\x41\"", "/* c */ {}",
      "tru", "nul", "True", "{\"a\":1}}", "\xC2\xA0{}",  // no-break space is not JSON white space
  };
  for (const char* text : refused) {
    auto r = parse_strict(text);
    ASSERT_FALSE(r.ok()) << text;
    const std::string& m = r.error().message;
    EXPECT_NE(m.find(" at line 1 column "), std::string::npos) << text << ": " << m;
    // The JSON library's own messages carry an exception prefix and quote the last bytes read.
    // Neither may show through, and the quoted bytes could also make the message invalid UTF-8.
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
    EXPECT_EQ(m.find("last read"), std::string::npos) << m;
    EXPECT_TRUE(text::is_valid_utf8(m)) << m;
  }
}

TEST(JsonReader, AcceptsAndKeepsOrder) {
  // A key may occur again at another level or in a sibling object; only a repeat within one object
  // is a duplicate. A byte-order mark is refused before the value but is ordinary text inside a
  // string.
  const char* accepted[] = {
      " {} \n\t\r ", "[]", "null", "\"\"", "{\"a\":{\"a\":1},\"b\":[{\"a\":1},{\"a\":2}]}",
      "{\"\\u00e9\":1,\"\xC3\xA9x\":2}", "\"\\ud83d\\ude00\"", "\"\xEF\xBB\xBF inside a string\"",
  };
  for (const char* text : accepted) {
    auto r = parse_strict(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  }
  EXPECT_EQ(to_compact(*parse_strict("{\"z\": 1, \"a\": {\"y\": 2, \"b\": 3}}")), "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}");
}

// Streaming must answer exactly what the whole-tree reader answers: the
// same refusals with the same positions, and the same items in order.
TEST(JsonReader, StreamingMatchesTheWholeTree) {
  // The last two texts put 511 and 512 arrays inside the list inside the root object, 513 and 514
  // containers deep. The reader therefore has to count the levels around an item as well as those
  // within it.
  const std::string texts[] = {
      "{\"list\": [1, \"a\", {\"k\": [2, {\"x\": null}]}, [3, [4]]], \"after\": {\"list\": [5]}}",
      "{\"before\": [6], \"list\": []}",
      "{\"list\": {\"not\": [\"an array\"]}}",  // kept in the tree as it is
      "{\"other\": [1, 2]}",
      "[{\"list\": [1]}]",                  // not at the root
      "{\"list\": [{\"k\": 1, \"k\": 2}]}",  // refusals inside an item
      "{\"list\": [1, 2], \"list\": [3]}",
      "{\"list\": [1, 2,]}",
      "{\"list\": [1, 2]} x",
      "{\"list\": [1e400]}",
      "{\"list\": [" + std::string(511, '[') + std::string(511, ']') + "]}",
      "{\"list\": [" + std::string(512, '[') + std::string(512, ']') + "]}",
  };
  for (const std::string& text : texts) {
    auto whole = parse_strict(text);
    std::vector<Json> items;
    auto streamed = parse_strict_streaming(text, "list", [&](Json& item) { items.push_back(std::move(item)); });
    ASSERT_EQ(streamed.ok(), whole.ok()) << text;
    // After a refusal only the message is compared, because items may already have reached the
    // callback before the error was found.
    if (!whole.ok()) {
      EXPECT_EQ(streamed.error().message, whole.error().message);
      continue;
    }
    // Worked on as a copy, since the untouched tree is needed again for the root array check
    // below. The streamed tree should equal the whole one with the list emptied but still present.
    Json expected = *whole;
    std::vector<Json> expected_items;
    // contains comes before the index operator because indexing a missing key would insert it.
    if (expected.is_object() && expected.contains("list") && expected["list"].is_array()) {
      for (Json& item : expected["list"]) expected_items.push_back(std::move(item));
      expected["list"] = Json::array();
    }
    EXPECT_EQ(*streamed, expected) << text;
    EXPECT_EQ(items, expected_items) << text;
    // Counted first, then the same items.
    std::optional<std::size_t> counted;
    std::vector<Json> again;
    auto twice = parse_strict_streaming(
        text, "list", [&](std::size_t n) { counted = n; }, [&](Json& item) { again.push_back(std::move(item)); });
    ASSERT_TRUE(twice.ok()) << text;
    EXPECT_EQ(*twice, expected) << text;
    // Texts without a list array expect a count of 0, not an unset one, so the count callback has
    // to run for them too.
    EXPECT_EQ(counted, expected_items.size()) << text;
    EXPECT_EQ(again, expected_items) << text;

    // No member named: a root array is the list.
    std::vector<Json> root_items;
    auto rooted = parse_strict_streaming(text, "", [&](Json& item) { root_items.push_back(std::move(item)); });
    ASSERT_TRUE(rooted.ok()) << text;
    // With a root object no item is delivered, even if it has a member called list, and the tree
    // comes back complete.
    if (whole->is_array()) {
      EXPECT_EQ(*rooted, Json::array()) << text;
      EXPECT_EQ(root_items, std::vector<Json>(whole->begin(), whole->end())) << text;
    } else {
      EXPECT_EQ(*rooted, *whole) << text;
      EXPECT_TRUE(root_items.empty()) << text;
    }
  }
}

TEST(JsonReader, BoundsNesting) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nested(512)).ok());
  auto deep = parse_strict(nested(513));
  ASSERT_FALSE(deep.ok());
  // The column is that of the 513th bracket, the first one past the limit.
  EXPECT_EQ(deep.error().message, "nesting deeper than 512 levels at line 1 column 513");
  // Far deeper input is refused, not a stack overflow.
  EXPECT_FALSE(parse_strict(std::string(1'000'000, '[')).ok());
  std::string objects;
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_strict(objects).ok());
}

}  // namespace
}  // namespace vyr::json
