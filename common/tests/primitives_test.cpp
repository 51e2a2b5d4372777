// Hex, SHA-256 and the secret wipe, checked against Python's own hex and
// hashlib and against the FIPS 180-2 example digests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "reference.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"

namespace vyr {
namespace {

// Inputs shared by the hex and SHA-256 tests. The NUL bytes catch code that stops at a terminator,
// and the values from 0x80 up catch code that treats a signed char as a negative number.
std::vector<std::string> every_byte_inputs() {
  // The NUL input is built by count, because a literal holding only a NUL would convert to an
  // empty string.
  std::vector<std::string> inputs = {"", std::string(1, '\0')};
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  inputs.push_back(all);
  inputs.push_back("The quick brown fox");
  return inputs;
}

TEST(Hex, EncodesAsPythonDoesAndDecodesBack) {
  const auto inputs = every_byte_inputs();
  // The inner hex is the answer being tested; the outer one only carries it through python_map,
  // which decodes each printed line.
  const auto expected = testref::python_map("for a in args: print(a.hex().encode().hex())", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(hex::encode(inputs[i]), expected[i]);
    auto back = hex::decode(expected[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), inputs[i]);
  }
}

TEST(Hex, DecodingIsStrictAboutLengthAndDigits) {
  struct Case {
    const char* text;
    bool decodes;
  };
  // Digits of either case decode, but only in pairs. A leading space, a sign or 0x is what the
  // strtoul family would accept, so these cases rule out a decoder built on it.
  const Case cases[] = {{"", true},    {"00ff", true}, {"ABcd", true}, {"0", false},  {"abc", false},
                        {"0g", false}, {" 0", false},  {"0x00", false}, {"+1", false}, {"\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(hex::decode(c.text).has_value(), c.decodes) << c.text;
  EXPECT_EQ(*hex::decode("ABcd"), (std::vector<std::uint8_t>{0xab, 0xcd}));

  // The size of the array fixes the length: two bytes need exactly four digits, so both three and
  // six are refused.
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(hex::decode_into("beef", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
  EXPECT_FALSE(hex::decode_into("bee", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{}));  // nothing half-decoded is left
  // Filled with nonzero values first, so that the clearing can be seen. In the next text be is a
  // valid first byte and z0 is not, which would leave 0xbe behind if bytes were stored without
  // clearing on failure.
  out = {1, 2};
  EXPECT_FALSE(hex::decode_into("bez0", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{}));
  EXPECT_FALSE(hex::decode_into("beefbe", out));

  // Unlike decode, this looks at the characters only: a single 0 passes here although it is half a
  // byte.
  for (const char* yes : {"", "0", "09afAF", "DeadBeef"}) EXPECT_TRUE(hex::all_digits(yes)) << yes;
  for (const char* no : {"g", "ab-cd", "a/b", " 1", "0x1", "\xc3\xa9"}) EXPECT_FALSE(hex::all_digits(no)) << no;

  EXPECT_TRUE(hex::is_lower(std::string(64, 'a'), 64));
  EXPECT_FALSE(hex::is_lower(std::string(64, 'A'), 64));
  EXPECT_FALSE(hex::is_lower(std::string(63, 'a'), 64));
  EXPECT_FALSE(hex::is_lower(std::string(63, 'a') + "g", 64));
}

TEST(Sha256, MatchesTheStandardExamplesAndPython) {
  EXPECT_EQ(*sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  const auto inputs = every_byte_inputs();
  const auto expected =
      testref::python_map("import hashlib\nfor a in args: print(hashlib.sha256(a).hexdigest().encode().hex())", inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(*sha256_hex(inputs[i]), expected[i]);
    // The same bytes go through the span overload and the raw digest, so all three ways to a hash
    // have to agree.
    const auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(inputs[i].data()),
                                                     inputs[i].size());
    EXPECT_EQ(*sha256_hex(bytes), expected[i]);
    EXPECT_EQ(hex::encode(*sha256(bytes)), expected[i]);
  }
}

bool all_zero(const char* p, std::size_t n) { return std::all_of(p, p + n, [](char c) { return c == 0; }); }

TEST(Secret, StringWipeCoversTheWholeCapacity) {
  // A long secret overwritten by a short one, a cleared one, a short one in
  // the string's own storage: each leaves bytes past its size.
  std::string replaced(100, 's');
  replaced = "short";
  std::string cleared(100, 's');
  cleared.clear();
  std::string small = "pin-1234";
  for (std::string* s : {&replaced, &cleared, &small}) {
    const std::size_t capacity = s->capacity();
    // Without this check the one after the wipe would prove nothing, since a buffer that was zero
    // all along would pass it too.
    ASSERT_FALSE(all_zero(s->data(), capacity));
    wipe(*s);
    EXPECT_TRUE(s->empty());
    // An unchanged capacity shows that the wipe kept the buffer, so the bytes examined next are
    // the ones that held the secret.
    ASSERT_EQ(s->capacity(), capacity);
    EXPECT_TRUE(all_zero(s->data(), capacity));
  }
  std::vector<std::uint8_t> bytes(64, 0x5a);
  // Shrinking keeps the allocation, so 61 bytes of 0x5a remain past the new size and the wipe has
  // to reach them as well.
  bytes.resize(3);
  wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(all_zero(reinterpret_cast<const char*>(bytes.data()), bytes.capacity()));
}

TEST(Secret, SecretBytesMovesAndNeverCopies) {
  static_assert(!std::is_copy_constructible_v<SecretBytes> && !std::is_copy_assignable_v<SecretBytes>);
  static_assert(!std::is_copy_constructible_v<SecretArray<32>>);
  SecretBytes a(4);
  EXPECT_TRUE(std::all_of(a.bytes().begin(), a.bytes().end(), [](std::uint8_t b) { return b == 0; }));
  std::fill(a.bytes().begin(), a.bytes().end(), 0x41);
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "AAAA");
  // The target already owns two bytes, so the assignment has to replace its contents and size, not
  // just fill an empty object.
  SecretBytes c(2);
  c = std::move(b);
  EXPECT_EQ(c.size(), 4u);
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace vyr
