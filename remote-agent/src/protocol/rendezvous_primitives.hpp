#pragma once
// The four primitives beneath rendezvous sealing, each a thin OpenSSL 3 EVP
// call. Internal to the library; tests check them against published vectors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vyr::relay::detail {

inline constexpr std::size_t kX25519Bytes = 32;
inline constexpr std::size_t kAesKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

using X25519Bytes = std::span<const std::uint8_t, kX25519Bytes>;
using X25519Out = std::span<std::uint8_t, kX25519Bytes>;

// Public key of a (not yet clamped) secret scalar: X25519(secret, 9).
bool x25519_public_key(X25519Bytes secret, X25519Out public_key);

enum class SharedSecretStatus {
  ok,
  unusable_peer_key,  // the result would be all zeros (a small-order point)
  failed,             // the library could not run the step
};

// X25519(secret, peer). An all-zero result is never returned as `ok`.
SharedSecretStatus x25519_shared_secret(X25519Bytes secret, X25519Bytes peer_public_key,
                                        X25519Out shared);

// HKDF-SHA256 extract-and-expand; an empty salt means HashLen zero bytes.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// AES-256-GCM with a 96-bit nonce; `out` receives ciphertext || 16-byte tag.
bool aes256gcm_seal(std::span<const std::uint8_t, kAesKeyBytes> key,
                    std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                    std::vector<std::uint8_t>& out);

// Opens ciphertext || tag. False for any refusal, a short input included.
// `out` is sized before decryption and wiped and cleared on refusal.
bool aes256gcm_open(std::span<const std::uint8_t, kAesKeyBytes> key,
                    std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                    std::span<std::uint8_t> out);

}  // namespace vyr::relay::detail
