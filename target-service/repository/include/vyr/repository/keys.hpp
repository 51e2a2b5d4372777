#pragma once
// The repository root secret and the three keys derived from it. Both wipe
// their bytes when dropped; both are move-only so that no stray copy of a key
// outlives the operation that holds it.
#include <array>
#include <cstdint>
#include <span>

#include "vyr/common/result.hpp"
#include "vyr/repository/object_error.hpp"

namespace vyr::repository {

using Key = std::array<std::uint8_t, 32>;

class RepositoryKeys {
 public:
  RepositoryKeys(const Key& identifier, const Key& chunk, const Key& manifest);
  RepositoryKeys(RepositoryKeys&& other) noexcept;
  RepositoryKeys& operator=(RepositoryKeys&& other) noexcept;
  RepositoryKeys(const RepositoryKeys&) = delete;
  RepositoryKeys& operator=(const RepositoryKeys&) = delete;
  ~RepositoryKeys();

  // HMAC-SHA256 key of content identifiers.
  const Key& identifier_key() const { return identifier_key_; }
  // AES-256-GCM key of chunk objects.
  const Key& chunk_key() const { return chunk_key_; }
  // AES-256-GCM key of manifest objects.
  const Key& manifest_key() const { return manifest_key_; }

 private:
  void wipe() noexcept;

  Key identifier_key_{};
  Key chunk_key_{};
  Key manifest_key_{};
};

class RepositorySecret {
 public:
  // Exactly 32 bytes: callers refuse other lengths before they get here.
  explicit RepositorySecret(std::span<const std::uint8_t, 32> bytes);
  RepositorySecret(RepositorySecret&& other) noexcept;
  RepositorySecret& operator=(RepositorySecret&& other) noexcept;
  RepositorySecret(const RepositorySecret&) = delete;
  RepositorySecret& operator=(const RepositorySecret&) = delete;
  ~RepositorySecret();

  // HKDF-SHA256: extract with the fixed salt, expand once per key.
  // KeyDerivation when any step fails.
  Result<RepositoryKeys, RemoteObjectError> derive_keys() const;

 private:
  Key bytes_{};
};

}  // namespace vyr::repository
