/*
 * Checks the two Base64 codecs against known vectors and, for the URL-safe one, against Python's
 * base64 module. The URL-safe codec writes no padding and refuses it, while the standard one
 * requires it, so a text valid for one can fail in the other. The refusal tests hold both to one
 * canonical text for given bytes.
 */
#include "vyr/common/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reference.hpp"

namespace vyr::base64url {
namespace {

// Turns a decode failure into text, so that an unexpected error shows as a readable mismatch in
// EXPECT_EQ.
std::string decoded_text(std::string_view text) {
  auto r = decode(text);
  if (!r) return "error: " + r.error();
  return std::string(r->begin(), r->end());
}

TEST(Base64Url, Rfc4648Vectors) {
  // RFC 4648 section 10, padding removed.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(std::string_view(plain)), coded);
    EXPECT_EQ(decoded_text(coded), plain);
  }
  // The two characters where URL-safe differs from the standard alphabet.
  EXPECT_EQ(encode(std::string_view("\xFB\xFF\xBF")), "-_-_");
}

TEST(Base64Url, MatchesPythonForEveryLengthAndByte) {
  std::vector<std::string> inputs;
  std::uint32_t state = 99;
  for (std::size_t len = 0; len <= 70; ++len) {
    std::string s;
    for (std::size_t k = 0; k < len; ++k) {
      // The fixed seed gives the same inputs on each run. The byte is taken from bits 16 to 23, as
      // the low bits of such a linear congruential generator repeat quickly.
      state = state * 1103515245u + 12345u;
      s += static_cast<char>(state >> 16);
    }
    inputs.push_back(s);
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  inputs.push_back(all);

  const auto expected = testref::python_map(
      "import base64\nfor a in args: print(base64.urlsafe_b64encode(a).rstrip(b\"=\").hex())", inputs);
  // A short reply must stop the test here, before expected[i] is indexed.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(encode(inputs[i]), expected[i]) << "length " << inputs[i].size();
    EXPECT_EQ(decoded_text(expected[i]), inputs[i]) << "length " << inputs[i].size();
  }
}

TEST(Base64Url, RefusesEverythingButTheOneCanonicalText) {
  const std::pair<const char*, const char*> refused[] = {
      {"Zg==", "padding"},
      {"Zm8=", "padding"},
      {"Zm9v====", "padding"},
      {"+/8", "standard alphabet"},
      {"ab/c", "standard alphabet"},
      {"Zm9 v", "space"},
      {"Zm9v\n", "line break"},
      {"Zm9v.", "other ASCII"},
      {"Zm\xC3\xA9", "non-ASCII"},
      {"Z", "length 1"},
      {"Zm9vY", "length 5"},
      {"Zh", "2 unused bits set (canonical Zg)"},
      {"Zm9", "2 unused bits set (canonical Zm8)"},
      {"AB", "unused bits set"},
      {"AAB", "unused bits set"},
  };
  for (const auto& [text, why] : refused) {
    EXPECT_FALSE(decode(text).ok()) << why << ": " << text;
  }
  // '=' is also outside the alphabet, but padding must get its own message.
  EXPECT_EQ(decode("Zg=").error(), "Base64 text must not carry \"=\" padding.");
  EXPECT_EQ(decode("Zm9vY").error(), "Base64 text has a length that leaves a single character in its last group.");
  // Two characters carry 12 bits for one byte, so the low 4 bits of the second must be zero: g is
  // 32 (100000), h is 33 (100001).
  EXPECT_EQ(decode("Zh").error(), "Base64 text has non-zero unused bits in its last character.");
  EXPECT_EQ(decode("a+b/").error(), "Base64 text contains a character outside the URL-safe alphabet.");
  // The explicit length keeps the NUL byte inside the view; without it the text would end after
  // "AA".
  EXPECT_EQ(decode(std::string_view("AA\0A", 4)).error(),
            "Base64 text contains a character outside the URL-safe alphabet.");
}

}  // namespace
}  // namespace vyr::base64url

namespace vyr::base64 {
namespace {

TEST(Base64Standard, Rfc4648VectorsAndStrictness) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(std::string_view(plain)), coded);
    auto back = decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // The bytes FB FF BF split into the 6-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ.
  EXPECT_EQ(encode(std::string_view("\xFB\xFF\xBF")), "+/+/");
  // Unpadded, over-padded, padding inside, URL-safe letters, unused bits set.
  for (const char* bad : {"Zg", "Zg===", "Z=g=", "-_-_", "Zh==", "Zm9=Zm9v", "===="}) {
    EXPECT_FALSE(decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace vyr::base64
