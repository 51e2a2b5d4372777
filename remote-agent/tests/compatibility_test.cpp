// The compatibility policy: reading, check order, ranges and time window.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fixture.hpp"
#include "vyr/relay/compatibility.hpp"

namespace vyr::relay {
namespace {

using testing::expect_result;

const time::TimePoint kNow = testing::at("2026-03-01T12:00:00Z");
constexpr const char* kVersion = "0.4.12-beta.1";
constexpr const char* kIssue = "VYR compatibility metadata has an invalid issue time";
constexpr const char* kExpiry = "VYR compatibility metadata has an invalid expiry";
constexpr const char* kUnknown = "VYR compatibility metadata names an unknown product";
constexpr const char* kIncompatible = "This VYR Agent version is not compatible with the signed service policy";

constexpr std::string_view kPolicyJson = R"({
  "schema": "vyr.compatibility.v1", "serviceVersion": "2.1.0",
  "issuedAt": "2026-03-01T11:59:00Z", "expiresAt": "2026-03-01T12:05:00Z",
  "controlProtocols": ["vyr-control-v1"], "relayProtocols": ["vyr-relay-v1"],
  "products": {
    "agent": {"minimumSupportedVersion": "0.4.0", "latestVersion": "0.5.0"},
    "target": {"minimumSupportedVersion": "0.4.0", "latestVersion": "0.4.12"},
    "desktop": {"minimumSupportedVersion": "0.3.0", "latestVersion": "0.5.0"}
  }
})";

CompatibilityPayload good_policy() {
  auto policy = parse_compatibility_payload(kPolicyJson);
  EXPECT_TRUE(policy.ok()) << policy.error();
  return *policy;
}

TEST(Compatibility, SignedPolicyVerifiesAndValidates) {
  auto policy = verify_envelope<CompatibilityPayload>(testing::sign_envelope(kPolicyJson), testing::service_pin());
  ASSERT_TRUE(policy.ok()) << policy.error();
  EXPECT_TRUE(validate_compatibility_for_product(*policy, "target", kVersion, kNow).ok());
  EXPECT_EQ(policy->products.desktop.minimum_supported_version, "0.3.0");
}

TEST(Compatibility, BoundaryTimes) {
  struct Case {
    const char* issued;
    const char* expires;
    const char* sentence;
  };
  const Case cases[] = {
      {"2026-03-01T12:01:00Z", "2026-03-01T12:05:00Z", nullptr},
      {"2026-03-01T12:01:00.000000001Z", "2026-03-01T12:05:00Z", kIncompatible},
      {"2026-03-01T13:01:00+01:00", "2026-03-01T12:05:00Z", nullptr},
      {"2026-02-28T12:00:00Z", "2026-03-01T12:05:00Z", nullptr},  // a day ago
      {"2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z", kIncompatible},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:00:00.000000001Z", nullptr},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00Z", nullptr},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00.000000001Z", kIncompatible},
      {"2026-03-01T11:00:00Z", "2026-03-01T07:10:00-05:00", nullptr},  // 12:10 UTC
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00-05:00", kIncompatible},
      {"not a time", "2026-03-01T12:05:00Z", kIssue},
      {"2026-03-01T11:00:00Z", "2026-03-01T12:05:00", kExpiry},
      {"", "", kIssue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.issued) + " / " + c.expires);
    CompatibilityPayload p = good_policy();
    p.issued_at = c.issued;
    p.expires_at = c.expires;
    expect_result(validate_compatibility_for_product(p, "target", kVersion, kNow), c.sentence);
  }
}

TEST(Compatibility, Rules) {
  struct Case {
    const char* name;
    std::function<void(CompatibilityPayload&)> change;
    const char* product;
    const char* sentence;
  };
  const Case cases[] = {
      {"bad issue time beats unknown product", [](auto& p) { p.issued_at = "x"; }, "nobody", kIssue},
      {"unknown product", [](auto&) {}, "nobody", kUnknown},
      {"product in capitals", [](auto&) {}, "Target", kUnknown},
      {"wrong schema", [](auto& p) { p.schema = "vyr.compatibility.v2"; }, "target", kIncompatible},
      {"control protocol among others",
       [](auto& p) { p.control_protocols = {"vyr-control-v2", "vyr-control-v1"}; }, "target", nullptr},
      {"no control protocol", [](auto& p) { p.control_protocols = {}; }, "target", kIncompatible},
      {"no relay protocol", [](auto& p) { p.relay_protocols = {"vyr-relay-v2"}; }, "target", kIncompatible},
      {"version below the range", [](auto& p) { p.products.target.minimum_supported_version = "0.4.13"; }, "target",
       kIncompatible},
      {"version above the range", [](auto& p) { p.products.target.latest_version = "0.4.11"; }, "target",
       kIncompatible},
      {"version at the lower end", [](auto& p) { p.products.target.minimum_supported_version = "0.4.12"; }, "target",
       nullptr},
      {"service version without core", [](auto& p) { p.service_version = "2.1"; }, "target", kIncompatible},
      {"inverted agent range, target asks",
       [](auto& p) { p.products.agent = {"9.0.0", "1.0.0"}; }, "target", nullptr},
      {"inverted agent range, agent asks",
       [](auto& p) { p.products.agent = {"9.0.0", "1.0.0"}; }, "agent", kIncompatible},
      {"unreadable agent range, desktop asks",
       [](auto& p) { p.products.agent = {"x", "y"}; }, "desktop", nullptr},
      {"inverted desktop range, target asks",
       [](auto& p) { p.products.desktop = {"0.6.0", "0.5.0"}; }, "target", kIncompatible},
      {"inverted desktop range, agent asks",
       [](auto& p) { p.products.desktop = {"0.6.0", "0.5.0"}; }, "agent", kIncompatible},
      {"inverted target range, desktop asks",
       [](auto& p) { p.products.target = {"0.6.0", "0.5.0"}; }, "desktop", kIncompatible},
      {"agent in range", [](auto&) {}, "agent", nullptr},
      {"desktop in range", [](auto&) {}, "desktop", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompatibilityPayload p = good_policy();
    c.change(p);
    expect_result(validate_compatibility_for_product(p, c.product, kVersion, kNow), c.sentence);
  }
  expect_result(validate_compatibility_for_product(good_policy(), "target", "0.4", kNow), kIncompatible);
}

TEST(Compatibility, ReaderIsStrict) {
  auto edited = [](const std::function<void(json::Json&)>& change) {
    auto j = *json::parse_strict(kPolicyJson);
    change(j);
    return json::to_compact(j);
  };
  const std::string bad[] = {
      edited([](auto& j) { j["products"].erase("desktop"); }),
      edited([](auto& j) { j["products"]["other"] = j["products"]["agent"]; }),
      edited([](auto& j) { j["products"]["agent"]["note"] = ""; }),
      edited([](auto& j) { j["products"]["agent"]["latestVersion"] = 5; }),
      edited([](auto& j) { j["serviceVersion"] = nullptr; }),
      edited([](auto& j) { j["relayProtocols"] = json::Json::array({nullptr}); }),
      edited([](auto& j) { j["extra"] = 1; }),
      edited([](auto& j) { j.erase("issuedAt"); }),
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_compatibility_payload(text).ok()) << text;
}

}  // namespace
}  // namespace vyr::relay
