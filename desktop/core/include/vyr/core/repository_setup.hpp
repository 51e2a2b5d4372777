#pragma once
// Creating the desktop's one encrypted repository.
#include <cstddef>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

inline constexpr std::size_t kMinPassphraseCharacters = 12;
inline constexpr const char* kRepositoryFolderName = "Vyr Repository";

// Creation refuses to start when the system's secret store cannot be
// reached: "Vyr needs the system keyring to keep the repository passphrase,
// and it cannot be reached right now." (the store named as the platform
// names it).
std::string keyring_needed_sentence();

// The passphrase's length in code points as the engine keeps it: the engine
// removes surrounding white space (Unicode White_Space), so that is what the
// minimum counts.
std::size_t kept_passphrase_length(std::string_view passphrase);

// The command: holds the operation lock, creates "Vyr Repository" inside the
// chosen destination through the engine and records it as repositoryPath.
// Before anything is created it asks state.keyring whether the secret store
// can keep the passphrase (else keyring_needed_sentence()).
// Answers the repository folder's path as text, or one sentence. The
// passphrase reaches only the engine's environment; it is wiped when the
// command ends and never appears in the answer or in state.json.
Result<std::string, std::string> configure_repository(AppState& state, const std::string& destination,
                                                      std::string password);

}  // namespace vyr::core
