#include "vyr/relay/trust_pin.hpp"

#include "json_record.hpp"

namespace vyr::relay {
namespace {
constexpr AgentError kTrustInvalid{AgentError::Protocol, "VYR service trust metadata is invalid"};
}

AgentResult<VerifyingKey> TrustPin::verifying_key() const {
  if (schema != kTrustPinSchema || algorithm != kEd25519Algorithm) return err(kTrustInvalid);
  return decode_verifying_key(public_key);
}

Result<TrustPin, std::string> read_trust_pin(const json::Json& value) {
  using json::take;
  return json::read_record<TrustPin>(value, "trust pin", {"schema", "algorithm", "keyId", "publicKey"},
                                     [&](const json::Record& o, TrustPin& pin, std::string& fault) {
                                       return take(o.text("schema"), pin.schema, fault) &&
                                              take(o.text("algorithm"), pin.algorithm, fault) &&
                                              take(o.text("keyId"), pin.key_id, fault) &&
                                              take(o.text("publicKey"), pin.public_key, fault);
                                     });
}

Result<TrustPin, std::string> parse_trust_pin(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_trust_pin(v); });
}

}  // namespace vyr::relay
