#include "vyr/relay/version.hpp"

#include <array>
#include <limits>

namespace vyr::relay {
namespace {

std::optional<std::uint32_t> piece_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<VersionCore> version_core(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return std::nullopt;
  std::string_view examined = text.substr(0, text.find('-'));
  std::array<std::uint32_t, 3> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::size_t dot = examined.find('.');
    const bool last = i + 1 == numbers.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;  // exactly two dots
    auto value = piece_value(examined.substr(0, dot));
    if (!value) return std::nullopt;
    numbers[i] = *value;
    if (!last) examined.remove_prefix(dot + 1);
  }
  return VersionCore{numbers[0], numbers[1], numbers[2]};
}

}  // namespace vyr::relay
