#pragma once
// The relay service's signed release catalog: the current release of each
// product.
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/error.hpp"

namespace vyr::relay {

inline constexpr std::string_view kReleaseCatalogSchema = "vyr.release-catalog.v1";

struct ProductRelease {
  std::string version;
  std::string url;
  std::string sha256;
  std::string published_at;
  std::string minimum_compatible_version;
};

struct ReleaseProducts {
  ProductRelease agent;
  ProductRelease target;
  ProductRelease desktop;
};

struct ReleaseCatalogPayload {
  std::string schema;
  std::string issued_at;
  std::string expires_at;
  ReleaseProducts products;
};

Result<ReleaseCatalogPayload, std::string> read_release_catalog_payload(const json::Json& value);
Result<ReleaseCatalogPayload, std::string> parse_release_catalog_payload(std::string_view text);

// The installed version may move to the release (it is at least the
// release's minimum) and the release is newer.
bool release_is_newer(std::string_view installed_version, const ProductRelease& release);

// Every release address is an https URL on the release host (kReleaseHost)
// without credentials, query or fragment.
AgentResult<void> validate_release_catalog(const ReleaseCatalogPayload& catalog, std::string_view version,
                                           time::TimePoint now);

}  // namespace vyr::relay
