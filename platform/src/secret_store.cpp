#include "vyr/platform/secret_store.hpp"

namespace vyr::platform {

std::string_view secret_store_name() {
#if defined(__APPLE__)
  return "macOS Keychain";
#else
  return "the system keyring";
#endif
}

std::string secret_store_name_first() {
  std::string name(secret_store_name());
  if (name.starts_with("the ")) name[0] = 'T';
  return name;
}

}  // namespace vyr::platform
