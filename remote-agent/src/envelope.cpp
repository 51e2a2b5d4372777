#include "vyr/relay/envelope.hpp"

#include <vector>

#include "json_record.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/relay/compatibility.hpp"
#include "vyr/relay/devices.hpp"
#include "vyr/relay/directory.hpp"
#include "vyr/relay/release_catalog.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kMetadataNotTrusted{AgentError::Protocol, "VYR signed-envelope metadata is not trusted"};
constexpr AgentError kPayloadMalformed{AgentError::Protocol, "VYR signed payload is malformed"};
constexpr AgentError kSignatureMalformed{AgentError::Protocol, "VYR signed payload signature is malformed"};
constexpr AgentError kDidNotVerify{AgentError::Protocol, "VYR signed payload did not verify"};
constexpr AgentError kPayloadInvalid{AgentError::Protocol, "VYR signed payload is invalid"};

// Steps up to and including the signature check; the verified payload bytes.
AgentResult<std::vector<std::uint8_t>> verified_payload(const SignedEnvelope& envelope, const TrustPin& pin) {
  if (envelope.schema != kSignedEnvelopeSchema || envelope.algorithm != kEd25519Algorithm ||
      envelope.key_id != pin.key_id) {
    return err(kMetadataNotTrusted);
  }
  auto payload = base64url::decode(envelope.payload);
  if (!payload) return err(kPayloadMalformed);
  auto signature = base64url::decode(envelope.signature);
  if (!signature || signature->size() != kEd25519SignatureSize) return err(kSignatureMalformed);
  auto key = pin.verifying_key();
  if (!key) return err(key.error());
  if (!key->verify(*payload, *signature)) return err(kDidNotVerify);
  return std::move(*payload);
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T, class Parse>
AgentResult<T> verify_and_read(const SignedEnvelope& envelope, const TrustPin& pin, Parse parse) {
  auto bytes = verified_payload(envelope, pin);
  if (!bytes) return err(bytes.error());
  auto record = parse(as_text(*bytes));
  // Credentials and directories are not secret, but the bytes need not linger.
  wipe(*bytes);
  if (!record) return err(kPayloadInvalid);
  return std::move(*record);
}

}  // namespace

Result<SignedEnvelope, std::string> read_signed_envelope(const json::Json& value) {
  using json::take;
  return json::read_record<SignedEnvelope>(
      value, "signed envelope", {"schema", "algorithm", "keyId", "payload", "signature"},
      [&](const json::Record& o, SignedEnvelope& e, std::string& fault) {
        return take(o.text("schema"), e.schema, fault) && take(o.text("algorithm"), e.algorithm, fault) &&
               take(o.text("keyId"), e.key_id, fault) && take(o.text("payload"), e.payload, fault) &&
               take(o.text("signature"), e.signature, fault);
      });
}

Result<SignedEnvelope, std::string> parse_signed_envelope(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_signed_envelope(v); });
}

template <>
AgentResult<DeviceCredential> verify_envelope<DeviceCredential>(const SignedEnvelope& envelope, const TrustPin& pin) {
  return verify_and_read<DeviceCredential>(envelope, pin, parse_device_credential);
}

template <>
AgentResult<DirectoryPayload> verify_envelope<DirectoryPayload>(const SignedEnvelope& envelope, const TrustPin& pin) {
  return verify_and_read<DirectoryPayload>(envelope, pin, parse_directory_payload);
}

template <>
AgentResult<CompatibilityPayload> verify_envelope<CompatibilityPayload>(const SignedEnvelope& envelope,
                                                                        const TrustPin& pin) {
  return verify_and_read<CompatibilityPayload>(envelope, pin, parse_compatibility_payload);
}

template <>
AgentResult<ReleaseCatalogPayload> verify_envelope<ReleaseCatalogPayload>(const SignedEnvelope& envelope,
                                                                          const TrustPin& pin) {
  return verify_and_read<ReleaseCatalogPayload>(envelope, pin, parse_release_catalog_payload);
}

}  // namespace vyr::relay
