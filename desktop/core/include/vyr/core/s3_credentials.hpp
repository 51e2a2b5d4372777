#pragma once
// The offsite copy's S3 credential and the one secret-store item that keeps
// it: service "<application identifier>.cloud-replica", account
// "s3-credentials", data the compact JSON text
//   {"accessKey":"…","secretAccessKey":"…","sessionToken":"…"|null}
// The credential lives nowhere else: not in state.json, an answer, a log or
// a command line; the engine gets it only in its environment.
//
// Loading lives here because every backup run's offsite step reads it; the
// copies library writes and removes the item.
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

// The three texts are wiped on destruction and before a move overwrites
// them. Move-only, so no stray copy is left.
struct S3Credentials {
  std::string access_key;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  S3Credentials() = default;
  S3Credentials(std::string access, std::string secret, std::optional<std::string> token);
  S3Credentials(const S3Credentials&) = delete;
  S3Credentials(S3Credentials&&) = default;
  S3Credentials& operator=(const S3Credentials&) = delete;
  S3Credentials& operator=(S3Credentials&& other) noexcept;
  ~S3Credentials();

 private:
  void wipe_all() noexcept;
};

// "<application identifier>.cloud-replica" (the build setting
// VYR_APP_IDENTIFIER).
std::string cloud_credential_service();
inline constexpr const char* kCloudCredentialAccount = "s3-credentials";

// The item's sentences, naming the store this platform uses ("the system
// keyring" on Linux, "macOS Keychain" on macOS).
std::string cloud_credential_unavailable();   // missing item, or the store failed
std::string cloud_credential_not_accepted();  // the store refused to write it
std::string cloud_credential_not_valid();     // the item's data is not a credential

// The compact JSON text, in a buffer wiped when dropped; none when a text is
// not valid UTF-8 (it could not be written back as it was given).
std::optional<SecretBytes> s3_credentials_json(const S3Credentials& credentials);

// Strict: one JSON object with white space around it at most; accessKey and
// secretAccessKey strings, sessionToken a string, null or absent; a repeated
// key or a value of another kind refuses the whole text; other keys are
// skipped. Every copy of a text made on the way is wiped.
std::optional<S3Credentials> read_s3_credentials(std::string_view data);

// Reads the item through state.secret_store.
Result<S3Credentials, std::string> load_s3_credentials(AppState& state);

}  // namespace vyr::core
