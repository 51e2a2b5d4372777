#include "vyr/common/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reference.hpp"

namespace vyr::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(Utf8Lossy, UnicodeTable3_8Example) {
  // Unicode section 3.9, Table 3-8: one U+FFFD per maximal subpart.
  const std::string in = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
  EXPECT_EQ(utf8_lossy(in), "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d");
  EXPECT_FALSE(is_valid_utf8(in));
  EXPECT_EQ(invalid_utf8_offset(in), 1u);
}

TEST(Utf8Lossy, NamedCasesMatchPython) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t replacements;  // expected count of U+FFFD
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii with NUL and DEL", std::string("a\0\x7F", 3), 0},
      {"boundaries", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 0},
      {"overlong 2-byte", "\xC0\xAF", 2},
      {"overlong 3-byte", "\xE0\x80\xAF", 3},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", 4},
      {"surrogate D800", "\xED\xA0\x80", 3},
      {"surrogate DFFF", "\xED\xBF\xBF", 3},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"F5 lead", "\xF5\x80\x80\x80", 4},
      {"FF byte", "x\xFFy", 1},
      {"lone continuation", "\x80", 1},
      {"truncated 3-byte at end", "\xE2\x82", 1},
      {"truncated 4-byte at end", "\xF0\x9F\x98", 1},
      {"truncated 3-byte before ASCII", "\xE2\x82" "A", 1},
      {"truncated 4-byte before lead", "\xF0\x9F\xE2\x82\xAC", 1},
      {"two truncated in a row", "\xE1\x80\xE1\x80", 2},
  };
  std::vector<std::string> inputs;
  for (const auto& c : cases) inputs.push_back(c.bytes);
  const auto expected = testref::python_map(
      "for a in args: print(a.decode(\"utf-8\", \"replace\").encode(\"utf-8\").hex())", inputs);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string got = utf8_lossy(cases[i].bytes);
    EXPECT_EQ(got, expected[i]) << cases[i].what;
    std::size_t n = 0;
    for (std::size_t at = got.find(kFffd); at != std::string::npos; at = got.find(kFffd, at + 1)) ++n;
    EXPECT_EQ(n, cases[i].replacements) << cases[i].what;
    EXPECT_EQ(is_valid_utf8(cases[i].bytes), cases[i].replacements == 0) << cases[i].what;
  }
}

TEST(Utf8Lossy, GeneratedMixturesMatchPython) {
  // Short strings over the bytes where UTF-8's rules change, from a fixed
  // pseudo-random sequence.
  const std::uint8_t pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                               0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::uint32_t state = 12345;
  std::vector<std::string> inputs;
  for (int i = 0; i < 600; ++i) {
    state = state * 1103515245u + 12345u;
    std::string s;
    const std::size_t len = (state >> 16) % 9;
    for (std::size_t k = 0; k < len; ++k) {
      state = state * 1103515245u + 12345u;
      s += static_cast<char>(pool[(state >> 16) % sizeof pool]);
    }
    inputs.push_back(s);
  }
  const auto expected = testref::python_map(
      "for a in args:\n"
      "  try: a.decode(\"utf-8\"); ok = \"1\"\n"
      "  except UnicodeDecodeError: ok = \"0\"\n"
      "  print((ok.encode() + a.decode(\"utf-8\", \"replace\").encode(\"utf-8\")).hex())",
      inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(is_valid_utf8(inputs[i]), expected[i][0] == '1') << testref::to_hex(inputs[i]);
    EXPECT_EQ(utf8_lossy(inputs[i]), expected[i].substr(1)) << testref::to_hex(inputs[i]);
  }
}

TEST(Trim, WhiteSpaceMatchesIcuForEveryCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string s = utf8(c);
    const bool space = u_isUWhiteSpace(static_cast<UChar32>(c));
    ASSERT_EQ(trim(s).empty(), space) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(Trim, KeepsInnerSpaceAndNonSpaceLookalikes) {
  const std::string all_space = "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
                                "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim(all_space), "");
  EXPECT_EQ(trim(all_space + "a b" + all_space), "a b");
  EXPECT_EQ(trim("  VYR Target 0.4.12\n"), "VYR Target 0.4.12");
  // Not White_Space: zero-width space, BOM, Mongolian vowel separator, U+001F.
  for (const std::string keep : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\x1F"}) {
    EXPECT_EQ(trim(" " + keep + " "), keep) << testref::to_hex(keep);
  }
  // Invalid bytes are kept, never split.
  EXPECT_EQ(trim(" \xE2\x82 "), "\xE2\x82");
  EXPECT_EQ(trim(""), "");
}

TEST(SplitWhiteSpace, FieldsAreViewsBetweenRunsOfWhiteSpace) {
  const std::string line = "drwxr-xr-x \t  0\xE3\x80\x80x\xC2\xA0\xE2\x80\x8By  \xE2\x82";
  const auto fields = split_white_space(line);
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0], "drwxr-xr-x");
  EXPECT_EQ(fields[1], "0");
  EXPECT_EQ(fields[2], "x");
  EXPECT_EQ(fields[3], "\xE2\x80\x8By");  // a zero-width space is no separator
  EXPECT_EQ(fields[4], "\xE2\x82");
  // Views into the text, so a caller can take what follows a field.
  EXPECT_EQ(fields[1].data(), line.data() + 14);
  EXPECT_EQ(split_white_space(" \r\n").size(), 0u);
  EXPECT_EQ(split_white_space("").size(), 0u);
  EXPECT_EQ(split_white_space("a\xE2\x82 b"), (std::vector<std::string_view>{"a\xE2\x82", "b"}));
}

TEST(LowerCase, FullLoweringAsPythonDoes) {
  const std::vector<std::string> inputs = {
      "", "ABC", "Zeta.TXT", "\xC3\x89t\xC3\xA9",  // Été
      "\xC4\xB0stanbul",                          // İ becomes i and a combining dot
      "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",  // ΣΟΦΙΑ
      "\xE2\x84\xAA",                            // Kelvin sign
      "\xF0\x90\x90\x80",                        // Deseret capital long I
      "\xE1\xBA\x9E\xC3\x9F",                    // capital and small sharp s
      "mixed 123 \xD0\x94\xD0\xB0"};
  const auto expected = testref::python_map("for a in args: print(a.decode().lower().encode().hex())", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(lower_case(inputs[i]), expected[i]) << testref::to_hex(inputs[i]);
  }
  // A text that grows when lowered (2 bytes to 3, many times over).
  std::string many;
  for (int i = 0; i < 100; ++i) many += "\xC4\xB0";
  EXPECT_EQ(lower_case(many).size(), 300u);
  EXPECT_EQ(lower_case("A\xFF"), "a" + kFffd);
}

TEST(CodePoints, LengthAndPrefix) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(code_point_length(s), 5u);
  EXPECT_EQ(code_point_length(""), 0u);
  EXPECT_EQ(first_code_points(s, 0), "");
  EXPECT_EQ(first_code_points(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_code_points(s, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points(s, 99), s);
  // Ill-formed subparts count as one each, as after utf8_lossy, and are not cut.
  const std::string bad = "\xF0\x9F\x98" "b\x80";
  EXPECT_EQ(code_point_length(bad), code_point_length(utf8_lossy(bad)));
  EXPECT_EQ(first_code_points(bad, 1), "\xF0\x9F\x98");
}

TEST(CodePoints, BytePrefixEndsAtACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z: 1+2+3+4+1 bytes
  const struct {
    std::size_t max;
    std::size_t kept;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11}, {99, 11}};
  for (const auto& c : cases) EXPECT_EQ(first_bytes_whole(s, c.max), s.substr(0, c.kept)) << c.max;
}

}  // namespace
}  // namespace vyr::text
