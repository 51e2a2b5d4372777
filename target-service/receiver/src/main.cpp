// vyr-target: the target receiver's command line.
#include <cstdlib>

#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/receiver/commands.hpp"

int main(int argc, char** argv) {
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
#endif
  return vyr::receiver::run_program(args, context);
}
