#pragma once
// Version texts of the products and the relay service: 1 to 64 bytes, ordered
// by the three numbers before the first "-".
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vyr::relay {

inline constexpr std::size_t kMaxVersionBytes = 64;

struct VersionCore {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const VersionCore&, const VersionCore&) = default;
};

// The core of a version text, or none: "1.2.3-anything" is 1.2.3; each piece
// is an optional "+" and decimal digits fitting 32 bits.
std::optional<VersionCore> version_core(std::string_view text);

}  // namespace vyr::relay
