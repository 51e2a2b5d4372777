#include "vyr/copies/cloud_credential.hpp"

namespace vyr::copies {
namespace {

using Kind = platform::SecretStoreError::Kind;

// Adds the item, or updates it where the store cannot replace in the same
// call (the Keychain answers "duplicate").
bool put_item(core::AppState& state, std::span<const std::uint8_t> data) {
  const std::string service = core::cloud_credential_service();
  auto added = state.secret_store.add(service, core::kCloudCredentialAccount, data);
  if (!added && added.error().kind == Kind::duplicate) {
    added = state.secret_store.update(service, core::kCloudCredentialAccount, data);
  }
  return added.ok();
}

}  // namespace

Status store_s3_credentials(core::AppState& state, const core::S3Credentials& credentials) {
  auto data = core::s3_credentials_json(credentials);
  if (!data) return err("Vyr could not prepare the cloud credential.");
  if (!put_item(state, data->bytes())) return err(core::cloud_credential_not_accepted());
  return ok_status();
}

void remove_s3_credentials(core::AppState& state) {
  (void)state.secret_store.remove(core::cloud_credential_service(), core::kCloudCredentialAccount);
}

PreviousCredential PreviousCredential::take(core::AppState& state) {
  PreviousCredential previous;
  auto found = state.secret_store.find(core::cloud_credential_service(), core::kCloudCredentialAccount);
  if (found) {
    previous.was_ = Was::present;
    previous.data_ = std::move(*found);
  } else if (found.error().kind == Kind::not_found) {
    previous.was_ = Was::absent;
  }
  return previous;
}

void PreviousCredential::put_back(core::AppState& state) const {
  switch (was_) {
    case Was::present: (void)put_item(state, data_.bytes()); break;
    case Was::absent: remove_s3_credentials(state); break;
    case Was::unknown: break;
  }
}

}  // namespace vyr::copies
