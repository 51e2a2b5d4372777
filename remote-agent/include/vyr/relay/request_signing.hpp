#pragma once
// The signature every device request carries: Ed25519 over a seven-line text
// binding the device, the time, a nonce, the method, the path and the body.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vyr/common/time.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/relay/random.hpp"

namespace vyr::relay {

inline constexpr std::size_t kMaxDeviceIdBytes = 96;
inline constexpr std::size_t kRequestNonceBytes = 18;

// The four values of the "X-VYR-Device", "X-VYR-Timestamp", "X-VYR-Nonce"
// and "X-VYR-Signature" headers.
struct SignedHeaders {
  std::string device;
  std::string timestamp;  // whole Unix seconds in decimal
  std::string nonce;      // base64url of 18 random bytes
  std::string signature;  // base64url of the 64-byte signature
};

// The signing text: tag, device, seconds, nonce, upper-cased method, path
// and the body's lowercase hex SHA-256, joined by line feeds (none at the
// end). Values go in unchanged; nothing is checked. Empty only when the
// body's digest cannot be computed.
std::string signing_bytes(std::string_view device_id, std::int64_t timestamp, std::string_view nonce,
                          std::string_view method, std::string_view path, std::span<const std::uint8_t> body);

// Checks the binding (path non-empty, starting with "/", without "?"; device
// identifier at most 96 bytes; no control character in the device, the
// method or the path, which would split the signed lines, the header or the
// request line), then the time, then draws the nonce
// and signs. The binding is checked before the clock or the random source
// is used.
AgentResult<SignedHeaders> signed_headers(const SigningKey& key, std::string_view device_id, std::string_view method,
                                          std::string_view path, std::span<const std::uint8_t> body,
                                          time::TimePoint now, RandomSource& random = system_random());
AgentResult<SignedHeaders> signed_headers(const SigningKey& key, std::string_view device_id, std::string_view method,
                                          std::string_view path, std::string_view body, time::TimePoint now,
                                          RandomSource& random = system_random());

}  // namespace vyr::relay
