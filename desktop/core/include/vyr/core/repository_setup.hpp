#pragma once
// Creating the desktop's one encrypted repository.
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

inline constexpr std::size_t kMinPassphraseCharacters = 12;
inline constexpr const char* kRepositoryFolderName = "Vyr Repository";

// The engine's spelling of "keep the passphrase in the system's secret store".
#ifdef __APPLE__
inline constexpr const char* kEngineKeychainFlag = "--use-keychain";
#else
inline constexpr const char* kEngineKeychainFlag = "--use-keyring";
#endif

// The command: holds the operation lock, creates "Vyr Repository" inside the
// chosen destination through the engine and records it as repositoryPath.
// Answers the repository folder's path as text, or one sentence. The
// passphrase reaches only the engine's environment; it is wiped when the
// command ends and never appears in the answer or in state.json.
Result<std::string, std::string> configure_repository(AppState& state, const std::string& destination,
                                                      std::string password);

}  // namespace vyr::core
