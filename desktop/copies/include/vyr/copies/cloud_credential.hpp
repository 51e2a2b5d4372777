#pragma once
// Writing and removing the cloud credential's item in the secret store
// (reading it is the protection core's, where every backup run needs it).
#include "vyr/common/result.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/s3_credentials.hpp"

namespace vyr::copies {

// Adds the item, or replaces the data of the one already there. "Vyr could
// not prepare the cloud credential." when its text cannot be written, else
// the store's refusal sentence (core::cloud_credential_not_accepted).
Status store_s3_credentials(core::AppState& state, const core::S3Credentials& credentials);

// Deletes the item. Every caller ignores the outcome: a missing item is no
// error, and a deletion that fails leaves nothing worse than before.
void remove_s3_credentials(core::AppState& state);

// The item as it stood before a new configuration replaced it, kept in a
// wiped buffer. put_back() restores those bytes, or removes the item when
// there was none. When the old item could not be read, it leaves the store
// as it is rather than guess.
class PreviousCredential {
 public:
  static PreviousCredential take(core::AppState& state);
  void put_back(core::AppState& state) const;

 private:
  enum class Was { absent, present, unknown };
  Was was_ = Was::unknown;
  SecretBytes data_;
};

}  // namespace vyr::copies
