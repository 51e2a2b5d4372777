#pragma once
// The pinned public key of the relay service (the record of trust-v1.json).
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/keys.hpp"

namespace vyr::relay {

inline constexpr std::string_view kTrustPinSchema = "vyr.service-trust.v1";
inline constexpr std::string_view kEd25519Algorithm = "Ed25519";

struct TrustPin {
  std::string schema;
  std::string algorithm;
  std::string key_id;      // compared byte for byte, never checked by itself
  std::string public_key;  // base64url of the 32-byte key

  // Checks the tags and decodes the key; made afresh for every check.
  AgentResult<VerifyingKey> verifying_key() const;
};

// Strict readers: exactly the four keys, each a string. The diagnostic is for
// developers; callers report a refused pin in their own words.
Result<TrustPin, std::string> read_trust_pin(const json::Json& value);
Result<TrustPin, std::string> parse_trust_pin(std::string_view text);

}  // namespace vyr::relay
