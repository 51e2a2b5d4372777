// A signed envelope as the relay service sends it, read and verified against
// a fixed pin for each payload record type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyr/common/base64.hpp"
#include "vyr/relay/compatibility.hpp"
#include "vyr/relay/devices.hpp"
#include "vyr/relay/directory.hpp"
#include "vyr/relay/envelope.hpp"
#include "vyr/relay/release_catalog.hpp"

namespace {

const vyr::relay::TrustPin& pin() {
  static const vyr::relay::TrustPin value = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    auto key = vyr::relay::SigningKey::from_seed(seed);
    return vyr::relay::TrustPin{"vyr.service-trust.v1", "Ed25519", "svc-2026-01",
                                vyr::base64url::encode(key->public_key())};
  }();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::relay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = parse_signed_envelope(text);
  if (!envelope) return 0;
  (void)verify_envelope<DirectoryPayload>(*envelope, pin());
  (void)verify_envelope<DeviceCredential>(*envelope, pin());
  (void)verify_envelope<CompatibilityPayload>(*envelope, pin());
  (void)verify_envelope<ReleaseCatalogPayload>(*envelope, pin());
  // The envelope's own pin fields as a pin.
  TrustPin as_pin{envelope->schema, envelope->algorithm, envelope->key_id, envelope->payload};
  (void)as_pin.verifying_key();
  return 0;
}
