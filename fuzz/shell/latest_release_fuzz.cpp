// The latest-release document the update service serves.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyr/shell/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto release = vyr::shell::parse_latest_release(std::string_view(reinterpret_cast<const char*>(data), size));
  if (release && (release->signature.size() != 64 || release->url.rfind("https://", 0) != 0)) __builtin_trap();
  return 0;
}
