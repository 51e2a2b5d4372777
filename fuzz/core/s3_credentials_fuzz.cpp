// The cloud credential's reader: never crashes, and whatever it accepts is
// written back in the compact form and reads as the same credential.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/core/s3_credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto credentials = vyr::core::read_s3_credentials(text);
  if (!credentials) return 0;
  auto written = vyr::core::s3_credentials_json(*credentials);
  if (!written) std::abort();  // what was read as JSON text is valid UTF-8
  auto again = vyr::core::read_s3_credentials(written->view());
  if (!again || again->access_key != credentials->access_key ||
      again->secret_access_key != credentials->secret_access_key ||
      again->session_token != credentials->session_token) {
    std::abort();
  }
  return 0;
}
