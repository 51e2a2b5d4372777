#pragma once
// Thin wrappers over OpenSSL's EVP interface: the only primitives this
// library uses. Each returns false (or an empty optional) when OpenSSL fails;
// callers map that to their own error kind.
#include <array>
#include <cstdint>
#include <span>

namespace vyr::repository::crypto {

using Digest = std::array<std::uint8_t, 32>;

// HKDF-SHA256 extract: PRK = HMAC(salt, ikm).
bool hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, 32> prk);
// HKDF-SHA256 expand of `prk` with `info` into out (at most 255 * 32 bytes).
bool hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);

// HMAC-SHA256 over the concatenation of `first` and `second`.
bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                 std::span<const std::uint8_t> second, Digest& out);

enum class OpenStatus { Ok, TagMismatch, Failure };

// AES-256-GCM decryption of `ciphertext` (its last 16 bytes are the tag) with
// `aad` as additional data into `plaintext`, which must hold
// ciphertext.size() - 16 bytes. On anything but Ok the output is wiped.
OpenStatus aes256_gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> plaintext);

// Compares two 32-byte values without an early exit.
bool equal_constant_time(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace vyr::repository::crypto
