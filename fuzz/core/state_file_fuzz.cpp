// state.json reader: never crashes, and whatever it accepts is written back
// in a form that reads as the same configuration.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = vyr::core::parse_config(text);
  if (!config) return 0;
  auto again = vyr::core::parse_config(vyr::core::file_form(*config));
  if (!again || !(*again == *config)) std::abort();
  return 0;
}
