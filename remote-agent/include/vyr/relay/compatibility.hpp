#pragma once
// The relay service's signed compatibility policy.
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/error.hpp"

namespace vyr::relay {

inline constexpr std::string_view kCompatibilitySchema = "vyr.compatibility.v1";
inline constexpr std::string_view kRelayProtocol = "vyr-relay-v1";

struct ProductCompatibility {
  std::string minimum_supported_version;
  std::string latest_version;
};

struct CompatibilityProducts {
  ProductCompatibility agent;
  ProductCompatibility target;
  ProductCompatibility desktop;
};

struct CompatibilityPayload {
  std::string schema;
  std::string service_version;
  std::string issued_at;
  std::string expires_at;
  std::vector<std::string> control_protocols;
  std::vector<std::string> relay_protocols;
  CompatibilityProducts products;
};

Result<CompatibilityPayload, std::string> read_compatibility_payload(const json::Json& value);
Result<CompatibilityPayload, std::string> parse_compatibility_payload(std::string_view text);

// Both ends have cores and the minimum is not above the latest.
bool valid_product_range(const ProductCompatibility& range);
// The range is valid and holds the version, both ends inclusive.
bool version_is_compatible(std::string_view version, const ProductCompatibility& range);

// `product` is "desktop", "target" or "agent".
AgentResult<void> validate_compatibility_for_product(const CompatibilityPayload& policy, std::string_view product,
                                                     std::string_view version, time::TimePoint now);

}  // namespace vyr::relay
