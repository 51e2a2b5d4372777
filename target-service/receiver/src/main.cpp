// vyr-target: the target receiver's command line.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/receiver/commands.hpp"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A cycle allocates and frees buffers of up to a few MiB per object. By
  // default glibc maps each such block fresh and returns it at once (or
  // trims the heap after it), so every object's bytes are page-faulted and
  // zero-filled by the kernel again; kept on the heap, they are reused.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  vyr::receiver::Arguments args(argv + 1, argv + argc);
  vyr::receiver::StandardConsole console;
  vyr::platform::KeyringSecretStore store;
  vyr::receiver::Context context{console, store, {}, STDIN_FILENO};
#ifdef VYR_TARGET_TEST_CA_FILE
  // Test builds only: the certificate authority of a test relay on
  // loopback. A shipped receiver always uses the system's trust store.
  if (const char* ca = std::getenv("VYR_TARGET_CA_FILE"); ca != nullptr && *ca != '\0') {
    context.client_options.ca_file = std::filesystem::path(ca);
  }
  // Test builds only: shorter time limits, "connect=MS,request=MS,stall=MS,
  // loop=SPEED" (any of them), so that tests of a slow or silent link and
  // of the loop's pauses run in seconds.
  if (const char* times = std::getenv("VYR_TARGET_TEST_TIMES"); times != nullptr) {
    std::string_view rest(times);
    while (!rest.empty()) {
      const std::string_view item = rest.substr(0, rest.find(','));
      rest.remove_prefix(std::min(rest.size(), item.size() + 1));
      const std::string_view name = item.substr(0, item.find('='));
      const unsigned long value = std::strtoul(std::string(item.substr(std::min(item.size(), name.size() + 1))).c_str(),
                                               nullptr, 10);
      auto& limits = context.client_options.limits;
      if (name == "connect") limits.connect = std::chrono::milliseconds(value);
      if (name == "request") limits.request = std::chrono::milliseconds(value);
      if (name == "stall") limits.stall = std::chrono::milliseconds(value);
      if (name == "loop") context.loop_speed = static_cast<unsigned>(value);
    }
  }
#endif
  return vyr::receiver::run_program(args, context);
}
