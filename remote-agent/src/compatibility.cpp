#include "vyr/relay/compatibility.hpp"

#include <algorithm>

#include "freshness.hpp"
#include "json_record.hpp"
#include "vyr/relay/directory.hpp"
#include "vyr/relay/version.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kIssueTime{AgentError::Protocol, "VYR compatibility metadata has an invalid issue time"};
constexpr AgentError kExpiry{AgentError::Protocol, "VYR compatibility metadata has an invalid expiry"};
constexpr AgentError kUnknownProduct{AgentError::Protocol, "VYR compatibility metadata names an unknown product"};
constexpr AgentError kIncompatible{AgentError::Protocol,
                                   "This VYR Agent version is not compatible with the signed service policy"};

using json::Record;
using json::take;

Result<ProductCompatibility, std::string> read_range(const Record& products, std::string_view key) {
  auto member = products.object(key);
  if (!member) return err(std::move(member).error());
  return json::read_record<ProductCompatibility>(
      **member, "product range", {"minimumSupportedVersion", "latestVersion"},
      [&](const json::Record& o, ProductCompatibility& range, std::string& fault) {
        return take(o.text("minimumSupportedVersion"), range.minimum_supported_version, fault) &&
               take(o.text("latestVersion"), range.latest_version, fault);
      });
}

Result<CompatibilityProducts, std::string> read_products(const Record& policy) {
  auto member = policy.object("products");
  if (!member) return err(std::move(member).error());
  return json::read_record<CompatibilityProducts>(
      **member, "products", {"agent", "target", "desktop"},
      [&](const json::Record& o, CompatibilityProducts& products, std::string& fault) {
        return take(read_range(o, "agent"), products.agent, fault) &&
               take(read_range(o, "target"), products.target, fault) &&
               take(read_range(o, "desktop"), products.desktop, fault);
      });
}

bool holds(const std::vector<std::string>& list, std::string_view tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

}  // namespace

Result<CompatibilityPayload, std::string> read_compatibility_payload(const json::Json& value) {
  return json::read_record<CompatibilityPayload>(
      value, "compatibility policy",
      {"schema", "serviceVersion", "issuedAt", "expiresAt", "controlProtocols", "relayProtocols", "products"},
      [&](const json::Record& o, CompatibilityPayload& p, std::string& fault) {
        return take(o.text("schema"), p.schema, fault) && take(o.text("serviceVersion"), p.service_version, fault) &&
               take(o.text("issuedAt"), p.issued_at, fault) && take(o.text("expiresAt"), p.expires_at, fault) &&
               take(o.text_list("controlProtocols", false), p.control_protocols, fault) &&
               take(o.text_list("relayProtocols", false), p.relay_protocols, fault) &&
               take(read_products(o), p.products, fault);
      });
}

Result<CompatibilityPayload, std::string> parse_compatibility_payload(std::string_view text) {
  return detail::read_text(text,
                                                    [](const json::Json& v) { return read_compatibility_payload(v); });
}

bool valid_product_range(const ProductCompatibility& range) {
  auto minimum = version_core(range.minimum_supported_version);
  auto latest = version_core(range.latest_version);
  return minimum && latest && *minimum <= *latest;
}

bool version_is_compatible(std::string_view version, const ProductCompatibility& range) {
  auto core = version_core(version);
  auto minimum = version_core(range.minimum_supported_version);
  auto latest = version_core(range.latest_version);
  return core && minimum && latest && *minimum <= *latest && *minimum <= *core && *core <= *latest;
}

AgentResult<void> validate_compatibility_for_product(const CompatibilityPayload& policy, std::string_view product,
                                                     std::string_view version, time::TimePoint now) {
  auto issued = time::parse_rfc3339(policy.issued_at);
  if (!issued) return err(kIssueTime);
  auto expires = time::parse_rfc3339(policy.expires_at);
  if (!expires) return err(kExpiry);

  const ProductCompatibility* range = nullptr;
  if (product == "desktop") range = &policy.products.desktop;
  else if (product == "target") range = &policy.products.target;
  else if (product == "agent") range = &policy.products.agent;
  else return err(kUnknownProduct);

  const bool ok = policy.schema == kCompatibilitySchema && holds(policy.control_protocols, kControlProtocol) &&
                  holds(policy.relay_protocols, kRelayProtocol) && detail::issued_in_window(*issued, now) &&
                  detail::expires_after(*expires, now) && detail::expires_in_window(*expires, now) &&
                  version_is_compatible(version, *range) && version_core(policy.service_version).has_value() &&
                  valid_product_range(policy.products.target) && valid_product_range(policy.products.desktop);
  if (!ok) return err(kIncompatible);
  return {};
}

}  // namespace vyr::relay
