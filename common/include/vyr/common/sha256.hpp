#pragma once
// SHA-256 through OpenSSL, with its result checked: a digest that could not
// be computed is nothing, never a buffer of whatever was in memory.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyr {

using Sha256Digest = std::array<std::uint8_t, 32>;

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);
std::optional<Sha256Digest> sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace vyr
