#pragma once
// Thin wrappers over OpenSSL's EVP interface: the only primitives this
// library uses. Each returns false (or an empty optional) when OpenSSL fails;
// callers map that to their own error kind.
#include <array>
#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;
struct evp_mac_st;
struct evp_mac_ctx_st;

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

// HMAC-SHA256 fed in pieces. One context serves message after message, so
// that a reader of many objects looks the algorithm up and allocates once.
class HmacSha256 {
 public:
  HmacSha256();
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Starts a message under `key`; then update for each piece, then finish.
  bool begin(std::span<const std::uint8_t> key);
  bool update(std::span<const std::uint8_t> piece);
  bool finish(Digest& out);

 private:
  evp_mac_st* mac_ = nullptr;
  evp_mac_ctx_st* ctx_ = nullptr;
};

enum class OpenStatus { Ok, TagMismatch, Failure };

// AES-256-GCM decryption fed in pieces, each of which may be decrypted in
// place. One context serves object after object, like HmacSha256.
class Aes256GcmDecryption {
 public:
  Aes256GcmDecryption();
  ~Aes256GcmDecryption();
  Aes256GcmDecryption(const Aes256GcmDecryption&) = delete;
  Aes256GcmDecryption& operator=(const Aes256GcmDecryption&) = delete;

  // Starts a message under `key` and `nonce` with `aad` as additional data.
  bool begin(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
             std::span<const std::uint8_t> aad);
  // Decrypts `in` into `out`, which holds in.size() bytes and either does
  // not overlap `in` or starts at the same byte.
  bool update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Checks the 16-byte tag against everything decrypted since begin. What
  // was decrypted is authentic only when this answers Ok.
  OpenStatus finish(std::span<const std::uint8_t, 16> tag);

 private:
  evp_cipher_ctx_st* ctx_ = nullptr;
};

// AES-256-GCM decryption of `ciphertext` (its last 16 bytes are the tag) with
// `aad` as additional data into `plaintext`, which must hold
// ciphertext.size() - 16 bytes. On anything but Ok the output is wiped.
OpenStatus aes256_gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> plaintext);

// Compares two 32-byte values without an early exit.
bool equal_constant_time(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace vyr::repository::crypto
