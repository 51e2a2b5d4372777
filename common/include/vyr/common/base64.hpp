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
