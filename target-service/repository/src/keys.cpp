#include "vyr/repository/keys.hpp"


#include <algorithm>
#include <string_view>

#include "crypto.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

RepositoryKeys::RepositoryKeys(const Key& identifier, const Key& chunk, const Key& manifest)
    : identifier_key_(identifier), chunk_key_(chunk), manifest_key_(manifest) {}

RepositoryKeys::RepositoryKeys(RepositoryKeys&& other) noexcept
    : identifier_key_(other.identifier_key_), chunk_key_(other.chunk_key_), manifest_key_(other.manifest_key_) {
  other.wipe();
}

RepositoryKeys& RepositoryKeys::operator=(RepositoryKeys&& other) noexcept {
  if (this != &other) {
    identifier_key_ = other.identifier_key_;
    chunk_key_ = other.chunk_key_;
    manifest_key_ = other.manifest_key_;
    other.wipe();
  }
  return *this;
}

RepositoryKeys::~RepositoryKeys() { wipe(); }

void RepositoryKeys::wipe() noexcept {
  vyr::wipe(identifier_key_);
  vyr::wipe(chunk_key_);
  vyr::wipe(manifest_key_);
}

RepositorySecret::RepositorySecret(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

RepositorySecret::RepositorySecret(RepositorySecret&& other) noexcept : bytes_(other.bytes_) {
  vyr::wipe(other.bytes_);
}

RepositorySecret& RepositorySecret::operator=(RepositorySecret&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    vyr::wipe(other.bytes_);
  }
  return *this;
}

RepositorySecret::~RepositorySecret() { vyr::wipe(bytes_); }

Result<RepositoryKeys, RemoteObjectError> RepositorySecret::derive_keys() const {
  Key prk{};
  Key identifier{};
  Key chunk{};
  Key manifest{};
  const bool good = crypto::hkdf_extract(as_bytes(constants::kHkdfSalt), bytes_, prk) &&
                    crypto::hkdf_expand(prk, as_bytes(constants::kIdentifierKeyInfo), identifier) &&
                    crypto::hkdf_expand(prk, as_bytes(constants::kChunkKeyInfo), chunk) &&
                    crypto::hkdf_expand(prk, as_bytes(constants::kManifestKeyInfo), manifest);
  vyr::wipe(prk);
  Result<RepositoryKeys, RemoteObjectError> result =
      good ? Result<RepositoryKeys, RemoteObjectError>(RepositoryKeys(identifier, chunk, manifest))
           : Result<RepositoryKeys, RemoteObjectError>(err(RemoteObjectError::key_derivation()));
  vyr::wipe(identifier);
  vyr::wipe(chunk);
  vyr::wipe(manifest);
  return result;
}

}  // namespace vyr::repository
