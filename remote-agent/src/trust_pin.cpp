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
  auto o = json::Record::open(value, "trust pin", {"schema", "algorithm", "keyId", "publicKey"});
  if (!o) return err(std::move(o).error());
  TrustPin pin;
  std::string fault;
  const bool ok = take(o->text("schema"), pin.schema, fault) && take(o->text("algorithm"), pin.algorithm, fault) &&
                  take(o->text("keyId"), pin.key_id, fault) && take(o->text("publicKey"), pin.public_key, fault);
  if (!ok) return err(std::move(fault));
  return pin;
}

Result<TrustPin, std::string> parse_trust_pin(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_trust_pin(v); });
}

}  // namespace vyr::relay
