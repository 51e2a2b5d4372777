// What a service manager prints about the receiver's process: both readers
// answer a number or none for any bytes; launchctl's comes from a "pid = "
// line, and systemctl's 0 means no process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/platform/service_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (vyr::platform::parse_launchd_pid(text) && text.find("pid = ") == std::string_view::npos) std::abort();
  if (auto pid = vyr::platform::parse_systemd_pid(text); pid && *pid == 0) std::abort();
  return 0;
}
