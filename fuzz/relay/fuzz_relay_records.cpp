// The relay service's records after verification (directory, compatibility
// policy, release catalog, credential) and its unsigned answers (peers,
// enrolment), each read and then validated. The first byte picks the record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vyr/common/time.hpp"
#include "vyr/relay/compatibility.hpp"
#include "vyr/relay/devices.hpp"
#include "vyr/relay/directory.hpp"
#include "vyr/relay/release_catalog.hpp"
#include "vyr/relay/trust_pin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::relay;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto now = vyr::time::from_unix_millis(1772366400000);  // 2026-03-01T12:00:00Z
  const TrustPin pin{"vyr.service-trust.v1", "Ed25519", "svc", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"};
  switch (data[0] % 6) {
    case 0:
      if (auto d = parse_directory_payload(text)) {
        (void)validate_directory(*d, pin, "https://api.relay.example", "https://connect.relay.example", now);
      }
      break;
    case 1:
      if (auto p = parse_compatibility_payload(text)) {
        for (const char* product : {"agent", "target", "desktop", "other"}) {
          (void)validate_compatibility_for_product(*p, product, "0.4.12-beta.1", now);
        }
      }
      break;
    case 2:
      if (auto c = parse_release_catalog_payload(text)) {
        (void)validate_release_catalog(*c, "0.4.12-beta.1", now);
        (void)release_is_newer("0.4.12-beta.1", c->products.agent);
      }
      break;
    case 3:
      (void)parse_device_credential(text);
      break;
    case 4:
      (void)parse_peers_response(text);
      break;
    default:
      (void)parse_enrollment_response(text);
      break;
  }
  return 0;
}
