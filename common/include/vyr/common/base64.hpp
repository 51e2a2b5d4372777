#pragma once
// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"

namespace vyr::base64url {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict: refuses "=", characters outside A-Z a-z 0-9 - _, a length of 1 mod
// 4, and non-zero unused trailing bits (so each byte string has exactly one
// accepted text). Error text is English.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace vyr::base64url

// The standard alphabet with "=" padding (RFC 4648 section 4), for formats
// that use it (update keys and signatures).
namespace vyr::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Strict in the same way: the length a multiple of 4, padding only at the
// end and only as much as the last group needs, zero unused bits.
Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace vyr::base64
