// Release addresses through the focused WHATWG URL parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyr/common/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vyr::url::parse_absolute_url(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
