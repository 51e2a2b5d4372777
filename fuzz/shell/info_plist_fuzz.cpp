// Info.plist reader: never crashes, and a version it accepts is 1 to 64 bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/shell/restart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto version = vyr::shell::read_bundle_version(std::string_view(reinterpret_cast<const char*>(data), size));
  if (version && (version->empty() || version->size() > 64)) std::abort();
  return 0;
}
