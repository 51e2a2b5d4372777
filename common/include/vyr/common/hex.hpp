#pragma once
// Hexadecimal text of bytes: two digits a byte, lower case when written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::hex {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Digits of either case; nothing when the length is odd or a character is
// not a digit.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Exactly 2 * out.size() digits of either case into `out`; false (and `out`
// zeroed) otherwise.
bool decode_into(std::string_view text, std::span<std::uint8_t> out);

// Every character is one of 0-9, a-f, A-F (true for the empty text).
bool all_digits(std::string_view text);

// Exactly `digits` characters of 0-9 and a-f.
bool is_lower(std::string_view text, std::size_t digits);

}  // namespace vyr::hex
