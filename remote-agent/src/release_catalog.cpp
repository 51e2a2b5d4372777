#include "vyr/relay/release_catalog.hpp"

#include <array>

#include "freshness.hpp"
#include "json_record.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/url.hpp"
#include "vyr/relay/version.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kIssueTime{AgentError::Protocol, "VYR release metadata has an invalid issue time"};
constexpr AgentError kExpiry{AgentError::Protocol, "VYR release metadata has an invalid expiry"};
constexpr AgentError kUrlInvalid{AgentError::Protocol, "VYR release URL is invalid"};
constexpr AgentError kInvalid{AgentError::Protocol, "VYR release metadata is invalid"};

using json::Record;
using json::take;

Result<ProductRelease, std::string> read_release(const Record& products, std::string_view key) {
  auto member = products.object(key);
  if (!member) return err(std::move(member).error());
  return json::read_record<ProductRelease>(
      **member, "product release", {"version", "url", "sha256", "publishedAt", "minimumCompatibleVersion"},
      [&](const json::Record& o, ProductRelease& r, std::string& fault) {
        return take(o.text("version"), r.version, fault) && take(o.text("url"), r.url, fault) &&
               take(o.text("sha256"), r.sha256, fault) && take(o.text("publishedAt"), r.published_at, fault) &&
               take(o.text("minimumCompatibleVersion"), r.minimum_compatible_version, fault);
      });
}

Result<ReleaseProducts, std::string> read_products(const Record& catalog) {
  auto member = catalog.object("products");
  if (!member) return err(std::move(member).error());
  return json::read_record<ReleaseProducts>(**member, "products", {"agent", "target", "desktop"},
                                            [&](const json::Record& o, ReleaseProducts& products, std::string& fault) {
                                              return take(read_release(o, "agent"), products.agent, fault) &&
                                                     take(read_release(o, "target"), products.target, fault) &&
                                                     take(read_release(o, "desktop"), products.desktop, fault);
                                            });
}

// 64 hex digits of either case.
bool is_hex64(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  return hex::decode_into(text, digest);
}

AgentResult<void> check_release(const ProductRelease& release) {
  auto url = url::parse_absolute_url(release.url);
  if (!url) return err(kUrlInvalid);
  const bool ok = url->scheme == "https" && url->host == kReleaseHost && url->username.empty() &&
                  url->password.empty() && !url->has_query && !url->has_fragment && is_hex64(release.sha256) &&
                  version_core(release.version) && version_core(release.minimum_compatible_version) &&
                  time::parse_rfc3339(release.published_at).ok();
  if (!ok) return err(kInvalid);
  return {};
}

}  // namespace

Result<ReleaseCatalogPayload, std::string> read_release_catalog_payload(const json::Json& value) {
  return json::read_record<ReleaseCatalogPayload>(
      value, "release catalog", {"schema", "issuedAt", "expiresAt", "products"},
      [&](const json::Record& o, ReleaseCatalogPayload& c, std::string& fault) {
        return take(o.text("schema"), c.schema, fault) && take(o.text("issuedAt"), c.issued_at, fault) &&
               take(o.text("expiresAt"), c.expires_at, fault) && take(read_products(o), c.products, fault);
      });
}

Result<ReleaseCatalogPayload, std::string> parse_release_catalog_payload(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_release_catalog_payload(v); });
}

bool release_is_newer(std::string_view installed_version, const ProductRelease& release) {
  auto installed = version_core(installed_version);
  auto offered = version_core(release.version);
  auto minimum = version_core(release.minimum_compatible_version);
  return installed && offered && minimum && *installed >= *minimum && *offered > *installed;
}

AgentResult<void> validate_release_catalog(const ReleaseCatalogPayload& catalog, std::string_view version,
                                           time::TimePoint now) {
  auto issued = time::parse_rfc3339(catalog.issued_at);
  if (!issued) return err(kIssueTime);
  auto expires = time::parse_rfc3339(catalog.expires_at);
  if (!expires) return err(kExpiry);
  for (const ProductRelease* release : {&catalog.products.agent, &catalog.products.target, &catalog.products.desktop}) {
    if (auto checked = check_release(*release); !checked) return checked;
  }
  const bool ok = catalog.schema == kReleaseCatalogSchema && detail::issued_in_window(*issued, now) &&
                  detail::expires_after(*expires, now) && detail::expires_in_window(*expires, now) &&
                  version_core(version).has_value();
  if (!ok) return err(kInvalid);
  return {};
}

}  // namespace vyr::relay
