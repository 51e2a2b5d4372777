#pragma once
// Ed25519 keys (RFC 8032) through OpenSSL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vyr/relay/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace vyr::relay {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// A public key whose 32 bytes decode as a point of the curve. Obtained only
// through decode_verifying_key (directly or through a trust pin).
class VerifyingKey {
 public:
  const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes() const { return bytes_; }

  // RFC 8032 verification; a non-canonical scalar half fails.
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

 private:
  friend AgentResult<VerifyingKey> decode_verifying_key(std::string_view text);
  explicit VerifyingKey(const std::array<std::uint8_t, kEd25519PublicKeySize>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes_;
};

// Strict base64url text of a 32-byte public key that decodes as a point.
AgentResult<VerifyingKey> decode_verifying_key(std::string_view text);

// The RFC 8032 public-key decoding test (section 5.1.3): y below p, x
// recoverable, and no "negative zero" x. OpenSSL does not test this when it
// loads a raw key, so it is ours.
bool is_edwards_point(std::span<const std::uint8_t, kEd25519PublicKeySize> encoding);

// An Ed25519 signing key made from its 32-byte seed. The key lives only in
// OpenSSL's key object, which wipes it when freed; the caller wipes the seed.
class SigningKey {
 public:
  // Fails (Crypto) only when OpenSSL cannot allocate the key.
  static AgentResult<SigningKey> from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  const std::array<std::uint8_t, kEd25519PublicKeySize>& public_key() const { return public_key_; }

  // Deterministic RFC 8032 signature.
  AgentResult<Ed25519Signature> sign(std::span<const std::uint8_t> message) const;

 private:
  SigningKey(EVP_PKEY* key, const std::array<std::uint8_t, kEd25519PublicKeySize>& public_key)
      : key_(key), public_key_(public_key) {}
  EVP_PKEY* key_;
  std::array<std::uint8_t, kEd25519PublicKeySize> public_key_;
};

}  // namespace vyr::relay
