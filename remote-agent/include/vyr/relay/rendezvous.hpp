#pragma once
// Device-to-device sealing through the relay service's rendezvous queue:
// X25519 with a fresh ephemeral key per message, HKDF-SHA256, AES-256-GCM,
// the sender and recipient identifiers bound into the additional data.
// Sealing does not say who sent a message; the queue's signed sender
// credential does.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/random.hpp"
#include "vyr/common/secret.hpp"

namespace vyr::relay {

// One sealed message. Every byte string is unpadded base64url text; the
// reader keeps the members as text and opening checks them.
struct RendezvousCiphertext {
  std::string schema;
  std::string algorithm;
  std::string ephemeral_public_key;
  std::string nonce;
  std::string ciphertext;  // encrypted bytes followed by the 16-byte tag

  bool operator==(const RendezvousCiphertext&) const = default;
};

// Seals `plaintext` (1 to 32,752 bytes) for the holder of the X25519 key
// `recipient_public_key` (base64url, 32 bytes). Sender and recipient must
// differ and hold no control character; nothing is drawn from `random` until
// these tests pass.
Result<RendezvousCiphertext, AgentError> encrypt_rendezvous(std::string_view recipient_public_key,
                                                            std::string_view sender_device_id,
                                                            std::string_view recipient_device_id,
                                                            std::span<const std::uint8_t> plaintext,
                                                            RandomSource& random = system_random());

// Opens a sealed message with the recipient's own secret, which is only
// borrowed. The identifiers must be those it was sealed under, in the same
// order (for a queued event: `fromDeviceId`, then `toDeviceId`).
Result<SecretBytes, AgentError> decrypt_rendezvous(std::span<const std::uint8_t, 32> recipient_secret,
                                                   std::string_view sender_device_id,
                                                   std::string_view recipient_device_id,
                                                   const RendezvousCiphertext& sealed);

// The X25519 public key of a device's 32-byte encryption secret, the key
// that peers seal to. Fails (Crypto) only when the library cannot run.
AgentResult<std::array<std::uint8_t, 32>> rendezvous_public_key(std::span<const std::uint8_t, 32> secret);

// The additional data: label, LF, sender, LF, recipient (no final LF).
std::string rendezvous_aad(std::string_view sender_device_id, std::string_view recipient_device_id);

// The record as a JSON object value (members in ascending key order).
json::SortedJson rendezvous_ciphertext_json(const RendezvousCiphertext& sealed);

// Readers: exactly the five members, each a string, in any order.
Result<RendezvousCiphertext, std::string> read_rendezvous_ciphertext(const json::Json& value);
Result<RendezvousCiphertext, std::string> parse_rendezvous_ciphertext(std::string_view text);

}  // namespace vyr::relay
