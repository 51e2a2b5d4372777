#include "vyr/platform/secret_store.hpp"

namespace vyr::platform {

std::string_view secret_store_name() {
#if defined(__APPLE__)
  return "macOS Keychain";
#else
  return "the system keyring";
#endif
}

}  // namespace vyr::platform
