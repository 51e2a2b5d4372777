// The service directory: its reader, its rules and its time window.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fixture.hpp"
#include "vyr/relay/directory.hpp"

namespace vyr::relay {
namespace {

const time::TimePoint kNow = testing::at("2026-03-01T12:00:00Z");
constexpr std::string_view kApi = "https://api.relay.example";
constexpr std::string_view kConnect = "https://connect.relay.example";

DirectoryPayload good_directory() {
  const TrustPin pin = testing::service_pin();
  return DirectoryPayload{"vyr.service-directory.v1",
                          {"vyr-control-v1"},
                          "2026-03-01T11:59:00Z",
                          "2026-03-01T12:05:00Z",
                          "https://relay.example",
                          std::string(kApi),
                          std::string(kConnect),
                          pin.key_id,
                          pin.public_key,
                          true,
                          true,
                          true,
                          false};
}

std::string directory_json(const DirectoryPayload& d) {
  json::Json j;
  j["schema"] = d.schema;
  j["protocolVersions"] = d.protocol_versions;
  j["issuedAt"] = d.issued_at;
  j["expiresAt"] = d.expires_at;
  j["website"] = d.website;
  j["api"] = d.api;
  j["rendezvous"] = d.rendezvous;
  j["serviceKeyId"] = d.service_key_id;
  j["servicePublicKey"] = d.service_public_key;
  j["enrollment"] = d.enrollment;
  j["rendezvousQueue"] = d.rendezvous_queue;
  j["relay"] = d.relay;
  j["updatePublication"] = d.update_publication;
  return json::to_compact(j);
}

AgentResult<void> validate(const DirectoryPayload& d) {
  return validate_directory(d, testing::service_pin(), kApi, kConnect, kNow);
}

constexpr const char* kIssue = "VYR service directory has an invalid issue time";
constexpr const char* kExpiry = "VYR service directory has an invalid expiry";
constexpr const char* kContract = "VYR service directory violates the trusted contract";

TEST(Directory, SignedDirectoryVerifiesAndValidates) {
  auto envelope = testing::sign_envelope(directory_json(good_directory()));
  auto directory = verify_envelope<DirectoryPayload>(envelope, testing::service_pin());
  ASSERT_TRUE(directory.ok()) << directory.error();
  EXPECT_TRUE(validate(*directory).ok());
  EXPECT_TRUE(directory->relay);
}

TEST(Directory, BoundaryTimes) {
  struct Case {
    const char* issued;
    const char* expires;
    const char* sentence;  // nullptr: accepted
  };
  const Case cases[] = {
      {"2026-03-01T12:01:00Z", "2026-03-01T12:05:00Z", nullptr},                     // issued exactly now + 60 s
      {"2026-03-01T12:01:00.001Z", "2026-03-01T12:05:00Z", kContract},               // a millisecond later
      {"2026-03-01T12:01:00.000000001Z", "2026-03-01T12:05:00Z", kContract},         // a nanosecond later
      {"2025-03-01T12:00:00Z", "2026-03-01T12:05:00Z", nullptr},                     // a year ago: no lower bound
      {"2026-03-01T14:01:00+02:00", "2026-03-01T12:05:00Z", nullptr},                // offsets name instants
      {"2026-03-01T14:01:01+02:00", "2026-03-01T12:05:00Z", kContract},
      {"2026-03-01T12:01:00+02:00", "2026-03-01T12:05:00Z", nullptr},                // 10:01 UTC
      {"2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z", kContract},                   // expires now
      {"2026-03-01T11:00:00Z", "2026-03-01T12:00:00.000000001Z", nullptr},           // a nanosecond ahead
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00Z", nullptr},                     // exactly now + 600 s
      {"2026-03-01T11:00:00Z", "2026-03-01T12:10:00.001Z", kContract},               // a millisecond more
      {"2026-03-01T11:00:00Z", "2026-03-01T13:10:00+01:00", nullptr},                // now + 600 s at +01:00
      {"2026-03-01T12:00:50Z", "2026-03-01T12:00:30Z", nullptr},                     // expiry before issue is fine
      {"2026-03-01 12:00:00z", "2026-03-01t12:05:00Z", nullptr},                     // any RFC 3339 form
      {"2026-03-01T12:00:00", "2026-03-01T12:05:00Z", kIssue},                       // no offset
      {"yesterday", "tomorrow", kIssue},
      {"2026-03-01T12:00:00Z", "2026-02-30T12:05:00Z", kExpiry},
      {"", "2026-03-01T12:05:00Z", kIssue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.issued) + " / " + c.expires);
    DirectoryPayload d = good_directory();
    d.issued_at = c.issued;
    d.expires_at = c.expires;
    auto result = validate(d);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().sentence(), std::string_view(c.sentence));
    }
  }
}

TEST(Directory, ContractRules) {
  struct Case {
    const char* name;
    std::function<void(DirectoryPayload&)> change;
    const char* sentence;
  };
  const Case cases[] = {
      {"bad issue time beats bad schema",
       [](auto& d) {
         d.issued_at = "x";
         d.schema = "x";
       },
       kIssue},
      {"schema", [](auto& d) { d.schema = "vyr.service-directory.v2"; }, kContract},
      {"no control protocol", [](auto& d) { d.protocol_versions = {}; }, kContract},
      {"control protocol among others", [](auto& d) { d.protocol_versions = {"vyr-control-v0", "vyr-control-v1"}; },
       nullptr},
      {"control protocol in capitals", [](auto& d) { d.protocol_versions = {"VYR-control-v1"}; }, kContract},
      {"control protocol with a space", [](auto& d) { d.protocol_versions = {" vyr-control-v1"}; }, kContract},
      {"api with trailing slashes", [](auto& d) { d.api = std::string(kApi) + "///"; }, nullptr},
      {"api in other case", [](auto& d) { d.api = "HTTPS://api.relay.example"; }, kContract},
      {"other api", [](auto& d) { d.api = "https://api2.relay.example"; }, kContract},
      {"rendezvous with trailing slash", [](auto& d) { d.rendezvous = std::string(kConnect) + "/"; }, nullptr},
      {"rendezvous is the api", [](auto& d) { d.rendezvous = std::string(kApi); }, kContract},
      {"other key id", [](auto& d) { d.service_key_id = "svc-2026-02"; }, kContract},
      {"other public key", [](auto& d) { d.service_public_key = base64url::encode(std::string(32, 'a')); }, kContract},
      {"relay off passes here", [](auto& d) { d.relay = false; }, nullptr},
      {"enrollment off", [](auto& d) { d.enrollment = false; }, kContract},
      {"rendezvous queue off", [](auto& d) { d.rendezvous_queue = false; }, kContract},
      {"update publication on", [](auto& d) { d.update_publication = true; }, kContract},
      {"empty website", [](auto& d) { d.website = ""; }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectoryPayload d = good_directory();
    c.change(d);
    auto result = validate(d);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().sentence(), std::string_view(c.sentence));
    }
  }
  // Configured origins with trailing slashes match a directory without them.
  EXPECT_TRUE(validate_directory(good_directory(), testing::service_pin(), "https://api.relay.example//",
                                 "https://connect.relay.example/", kNow)
                  .ok());
}

TEST(Directory, ReaderIsStrict) {
  const std::string good = directory_json(good_directory());
  ASSERT_TRUE(parse_directory_payload(good).ok());
  auto edited = [&](const std::function<void(json::Json&)>& change) {
    auto j = *json::parse_strict(good);
    change(j);
    return json::to_compact(j);
  };
  const std::string bad[] = {
      edited([](auto& j) { j.erase("website"); }),
      edited([](auto& j) { j["extra"] = true; }),
      edited([](auto& j) { j["relay"] = "true"; }),
      edited([](auto& j) { j["relay"] = nullptr; }),
      edited([](auto& j) { j["protocolVersions"] = json::Json::array({"vyr-control-v1", 1}); }),
      edited([](auto& j) { j["protocolVersions"] = "vyr-control-v1"; }),
      edited([](auto& j) { j["api"] = 1; }),
      R"({"schema":"a","schema":"b"})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_directory_payload(text).ok()) << text;
}

}  // namespace
}  // namespace vyr::relay
