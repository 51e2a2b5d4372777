#pragma once
// The system's secret store.
#include <string_view>

namespace vyr::platform {

// The store's name as the sentences shown to the user say it: "macOS
// Keychain" on macOS, "the system keyring" elsewhere.
std::string_view secret_store_name();

}  // namespace vyr::platform
