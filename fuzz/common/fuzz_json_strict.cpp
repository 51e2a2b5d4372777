// parse_strict must never crash, and what it accepts must be a fixed point
// of the writers: written compact and read again it is the same value and
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = vyr::json::parse_strict(text);
  if (!first.ok()) {
    if (!vyr::text::is_valid_utf8(first.error().message)) std::abort();
    return 0;
  }
  const std::string compact = vyr::json::to_compact(*first);
  auto again = vyr::json::parse_strict(compact);
  if (!again.ok() || *again != *first || vyr::json::to_compact(*again) != compact) std::abort();
  auto from_file = vyr::json::parse_strict(vyr::json::to_file_form(*first));
  if (!from_file.ok() || vyr::json::to_compact(*from_file) != compact) std::abort();
  return 0;
}
