#pragma once
// Signed envelopes: a record of the relay service as base64url JSON text with
// the service's Ed25519 signature over exactly the decoded bytes.
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/trust_pin.hpp"

namespace vyr::relay {

inline constexpr std::string_view kSignedEnvelopeSchema = "vyr.signed-envelope.v1";

struct SignedEnvelope {
  std::string schema;
  std::string algorithm;
  std::string key_id;
  std::string payload;    // base64url of the payload record's JSON text
  std::string signature;  // base64url of the 64-byte signature over those bytes
};

// Strict readers: exactly the five keys, each a string.
Result<SignedEnvelope, std::string> read_signed_envelope(const json::Json& value);
Result<SignedEnvelope, std::string> parse_signed_envelope(std::string_view text);

// The one way a signed payload is read: checks the envelope's tags and key
// identifier against the pin, decodes and verifies the signature over the
// payload bytes, and only then reads those bytes as a T. Times and rules
// inside the payload are the payload's own validation's business.
//
// Provided for DeviceCredential (devices.hpp), DirectoryPayload
// (directory.hpp), CompatibilityPayload (compatibility.hpp) and
// ReleaseCatalogPayload (release_catalog.hpp).
template <class T>
AgentResult<T> verify_envelope(const SignedEnvelope& envelope, const TrustPin& pin);

struct DeviceCredential;
struct DirectoryPayload;
struct CompatibilityPayload;
struct ReleaseCatalogPayload;
template <>
AgentResult<DeviceCredential> verify_envelope<DeviceCredential>(const SignedEnvelope&, const TrustPin&);
template <>
AgentResult<DirectoryPayload> verify_envelope<DirectoryPayload>(const SignedEnvelope&, const TrustPin&);
template <>
AgentResult<CompatibilityPayload> verify_envelope<CompatibilityPayload>(const SignedEnvelope&, const TrustPin&);
template <>
AgentResult<ReleaseCatalogPayload> verify_envelope<ReleaseCatalogPayload>(const SignedEnvelope&, const TrustPin&);

}  // namespace vyr::relay
