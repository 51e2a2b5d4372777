#pragma once
// Hex for the relay tests, through the common codec: a test's own hex text
// is always well formed, so a fault in it ends the test with an exception.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/hex.hpp"

namespace vyr::relay::testing {

inline std::vector<std::uint8_t> from_hex(std::string_view text) { return vyr::hex::decode(text).value(); }
inline std::string to_hex(std::span<const std::uint8_t> bytes) { return vyr::hex::encode(bytes); }
inline std::string to_hex(std::string_view bytes) { return vyr::hex::encode(bytes); }

}  // namespace vyr::relay::testing
