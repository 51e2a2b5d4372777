#include "vyr/repository/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "crypto.hpp"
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
  OPENSSL_cleanse(identifier_key_.data(), identifier_key_.size());
  OPENSSL_cleanse(chunk_key_.data(), chunk_key_.size());
  OPENSSL_cleanse(manifest_key_.data(), manifest_key_.size());
}

RepositorySecret::RepositorySecret(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

RepositorySecret::RepositorySecret(RepositorySecret&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

RepositorySecret& RepositorySecret::operator=(RepositorySecret&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

RepositorySecret::~RepositorySecret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<RepositoryKeys, RemoteObjectError> RepositorySecret::derive_keys() const {
  Key prk{};
  Key identifier{};
  Key chunk{};
  Key manifest{};
  const bool good = crypto::hkdf_extract(as_bytes(constants::kHkdfSalt), bytes_, prk) &&
                    crypto::hkdf_expand(prk, as_bytes(constants::kIdentifierKeyInfo), identifier) &&
                    crypto::hkdf_expand(prk, as_bytes(constants::kChunkKeyInfo), chunk) &&
                    crypto::hkdf_expand(prk, as_bytes(constants::kManifestKeyInfo), manifest);
  OPENSSL_cleanse(prk.data(), prk.size());
  Result<RepositoryKeys, RemoteObjectError> result =
      good ? Result<RepositoryKeys, RemoteObjectError>(RepositoryKeys(identifier, chunk, manifest))
           : Result<RepositoryKeys, RemoteObjectError>(err(RemoteObjectError::key_derivation()));
  OPENSSL_cleanse(identifier.data(), identifier.size());
  OPENSSL_cleanse(chunk.data(), chunk.size());
  OPENSSL_cleanse(manifest.data(), manifest.size());
  return result;
}

}  // namespace vyr::repository
