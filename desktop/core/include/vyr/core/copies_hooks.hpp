#pragma once
// The two copy synchronisations that a backup run (and the scheduler's job)
// makes after its snapshots. Callers hold the operation lock and have begun a
// job. With no copy configured each runs nothing, records nothing and
// succeeds. Otherwise it runs the engine once and, whatever the engine's
// outcome, records a ReplicationRecord on a fresh copy of the configuration;
// the answer is the save's sentence, else the engine's, else success.
#include <functional>
#include <optional>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

// The offsite copy's S3 credential; the three texts are wiped on destruction
// and before a move overwrites them. Move-only, so no stray copy is left.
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

// Reads the credential from the secret store, or answers that store's
// sentence. The copies library installs the real one at start-up; until one
// is installed the credential counts as missing from the store.
using S3CredentialLoader = std::function<Result<S3Credentials, std::string>()>;
void set_s3_credential_loader(S3CredentialLoader loader);

inline constexpr const char* kCloudCredentialUnavailable = "The cloud credential is unavailable in macOS Keychain.";

// "repository", "sync-to", "filesystem", "--path=<second copy>", "--delete".
Status sync_secondary_internal(AppState& state, const OperationPermit& permit);

// "repository", "sync-to", "s3", "--bucket=", "--endpoint=", "--region=",
// "--prefix=" with the replica's values, the credential only in the engine's
// environment. No replica: "Connect an S3-compatible cloud replica first.".
Status sync_cloud_internal(AppState& state, const OperationPermit& permit);

}  // namespace vyr::core
