// The engine's verify output, any bytes: a verify line or the one sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/core/verification.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto line = vyr::core::parse_verify_output(bytes);
  if (!line && line.error() != "Vyr could not understand the verification result.") std::abort();
  return 0;
}
