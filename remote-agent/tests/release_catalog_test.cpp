// The release catalog: reading, release address rules, check order and time
// window.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fixture.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/release_catalog.hpp"

namespace vyr::relay {
namespace {

using testing::expect_result;

const time::TimePoint kNow = testing::at("2026-03-01T12:00:00Z");
constexpr const char* kVersion = "0.4.12-beta.1";
constexpr const char* kIssue = "VYR release metadata has an invalid issue time";
constexpr const char* kExpiry = "VYR release metadata has an invalid expiry";
constexpr const char* kUrl = "VYR release URL is invalid";
constexpr const char* kInvalid = "VYR release metadata is invalid";

const std::string kHost(kReleaseHost);
const std::string kSha(64, 'a');

ProductRelease release(const std::string& name) {
  return ProductRelease{"0.4.13", "https://" + kHost + "/" + name + "/0.4.13.pkg", kSha, "2026-02-27T09:00:00Z",
                        "0.4.0"};
}

ReleaseCatalogPayload good_catalog() {
  return ReleaseCatalogPayload{"vyr.release-catalog.v1", "2026-03-01T11:59:00Z", "2026-03-01T12:05:00Z",
                               ReleaseProducts{release("agent"), release("target"), release("desktop")}};
}

TEST(ReleaseCatalog, SignedCatalogVerifiesAndValidates) {
  json::Json products;
  for (const char* name : {"agent", "target", "desktop"}) {
    const ProductRelease r = release(name);
    products[name] = {{"version", r.version},
                      {"url", r.url},
                      {"sha256", r.sha256},
                      {"publishedAt", r.published_at},
                      {"minimumCompatibleVersion", r.minimum_compatible_version}};
  }
  const json::Json catalog = {{"schema", "vyr.release-catalog.v1"},
                              {"issuedAt", "2026-03-01T11:59:00Z"},
                              {"expiresAt", "2026-03-01T12:05:00Z"},
                              {"products", products}};
  const std::string text = json::to_compact(catalog);
  auto verified = verify_envelope<ReleaseCatalogPayload>(testing::sign_envelope(text), testing::service_pin());
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_TRUE(validate_release_catalog(*verified, kVersion, kNow).ok());
  EXPECT_TRUE(release_is_newer(kVersion, verified->products.agent));

  // A catalog must name all three products.
  json::Json two = catalog;
  two["products"].erase("target");
  EXPECT_FALSE(parse_release_catalog_payload(json::to_compact(two)).ok());
  json::Json extra = catalog;
  extra["products"]["agent"]["size"] = "1";
  EXPECT_FALSE(parse_release_catalog_payload(json::to_compact(extra)).ok());
}

TEST(ReleaseCatalog, BoundaryTimes) {
  struct Case {
    const char* issued;
    const char* expires;
    const char* sentence;
  };
  const Case cases[] = {
      {"2026-03-01T12:01:00Z", "2026-03-01T12:05:00Z", nullptr},
      {"2026-03-01T12:01:00.001Z", "2026-03-01T12:05:00Z", kInvalid},
      {"2026-03-01T12:31:00+00:30", "2026-03-01T12:05:00Z", nullptr},
      {"2020-01-01T00:00:00Z", "2026-03-01T12:05:00Z", nullptr},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z", kInvalid},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:00:00.001Z", nullptr},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00Z", nullptr},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00.000000001Z", kInvalid},
      {"2026-03-01T11:00:00Z", "2026-03-01T14:10:00+02:00", nullptr},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00+02:00", kInvalid},  // 10:10 UTC: expired
      {"2026-03-01T12:00:50Z", "2026-03-01T12:00:30Z", nullptr},
      {"2026-13-01T11:00:00Z", "2026-03-01T12:05:00Z", kIssue},
      {"2026-03-01T11:00:00Z", "12:05", kExpiry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.issued) + " / " + c.expires);
    ReleaseCatalogPayload catalog = good_catalog();
    catalog.issued_at = c.issued;
    catalog.expires_at = c.expires;
    expect_result(validate_release_catalog(catalog, kVersion, kNow), c.sentence);
  }
}

TEST(ReleaseCatalog, ReleaseRules) {
  struct Case {
    const char* name;
    std::function<void(ReleaseCatalogPayload&)> change;
    const char* sentence;
  };
  auto agent_url = [](std::string url) { return [url](ReleaseCatalogPayload& c) { c.products.agent.url = url; }; };
  const Case cases[] = {
      {"no URL at all", agent_url("not a url"), kUrl},
      {"empty URL", agent_url(""), kUrl},
      {"bad port", agent_url("https://" + kHost + ":65536/a"), kUrl},
      {"http", agent_url("http://" + kHost + "/a"), kInvalid},
      {"other host", agent_url("https://downloads.example/a"), kInvalid},
      {"host as a suffix", agent_url("https://evil." + kHost + "/a"), kInvalid},
      {"credentials hide another host", agent_url("https://" + kHost + "@evil.example/a"), kInvalid},
      {"user name", agent_url("https://user@" + kHost + "/a"), kInvalid},
      {"password only", agent_url("https://:secret@" + kHost + "/a"), kInvalid},
      {"bare @ is no user", agent_url("https://@" + kHost + "/a"), nullptr},
      {"bare ?", agent_url("https://" + kHost + "/a?"), kInvalid},
      {"bare #", agent_url("https://" + kHost + "/a#"), kInvalid},
      {"query", agent_url("https://" + kHost + "/a?v=1"), kInvalid},
      {"host in capitals", agent_url("HTTPS://" + std::string("RELEASES.VYR.EXAMPLE") + "/a"), nullptr},
      {"explicit port", agent_url("https://" + kHost + ":8443/a"), nullptr},
      {"escaped host", agent_url("https://rel%65ases.vyr.example/a"), nullptr},
      {"fullwidth host", agent_url("https://\uff52\uff45\uff4c\uff45\uff41\uff53\uff45\uff53.vyr.example/a"), nullptr},
      {"trailing dot is another host", agent_url("https://" + kHost + "./a"), kInvalid},
      {"path not examined", agent_url("https://" + kHost + "/../%2e%2e/\\x y"), nullptr},
      {"upper-case digest", [](auto& c) { c.products.target.sha256 = std::string(64, 'F'); }, nullptr},
      {"63 digits", [](auto& c) { c.products.target.sha256 = std::string(63, 'f'); }, kInvalid},
      {"65 digits", [](auto& c) { c.products.target.sha256 = std::string(65, 'f'); }, kInvalid},
      {"non-hex digit", [](auto& c) { c.products.target.sha256 = std::string(63, 'f') + "g"; }, kInvalid},
      {"version without core", [](auto& c) { c.products.desktop.version = "0.4"; }, kInvalid},
      {"minimum without core", [](auto& c) { c.products.desktop.minimum_compatible_version = "latest"; }, kInvalid},
      {"minimum above version", [](auto& c) { c.products.desktop.minimum_compatible_version = "9.0.0"; }, nullptr},
      {"published in the future", [](auto& c) { c.products.desktop.published_at = "2099-01-01T00:00:00Z"; }, nullptr},
      {"published unreadable", [](auto& c) { c.products.desktop.published_at = "2026-02-27"; }, kInvalid},
      {"bad desktop URL after bad agent digest",
       [](auto& c) {
         c.products.desktop.url = "nope";
         c.products.agent.sha256 = "";
       },
       kInvalid},
      {"bad release beats bad schema",
       [](auto& c) {
         c.products.target.url = "nope";
         c.schema = "x";
       },
       kUrl},
      {"bad issue time beats bad release",
       [](auto& c) {
         c.products.agent.url = "nope";
         c.issued_at = "x";
       },
       kIssue},
      {"wrong schema", [](auto& c) { c.schema = "vyr.release-catalog.v2"; }, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseCatalogPayload catalog = good_catalog();
    c.change(catalog);
    expect_result(validate_release_catalog(catalog, kVersion, kNow), c.sentence);
  }
  expect_result(validate_release_catalog(good_catalog(), "dev", kNow), kInvalid);
}

}  // namespace
}  // namespace vyr::relay
