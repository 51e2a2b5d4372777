// The installed receiver's answer to "version": a version read from it is
// 1 to 64 bytes of the allowed set and stands in the output as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/remote/launch_agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  auto version = vyr::remote::parse_target_version(output);
  if (!version) return 0;
  if (version->empty() || version->size() > 64 || output.size() > vyr::remote::kMaxVersionOutputBytes) std::abort();
  for (char c : *version) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                         c == '-' || c == '.';
    if (!allowed) std::abort();
  }
  if (output.find("VYR Target " + *version) == std::string_view::npos) std::abort();
  return 0;
}
