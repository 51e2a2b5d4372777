// The device, credential, presence, peer and enrolment readers.
#include <gtest/gtest.h>

#include <functional>

#include "relay_fixture.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/devices.hpp"

namespace vyr::relay {
namespace {

const json::Json kEnvelope = {{"schema", "vyr.signed-envelope.v1"},
                              {"algorithm", "Ed25519"},
                              {"keyId", "svc"},
                              {"payload", "e30"},
                              {"signature", "sig"}};
const json::Json kPresence = {{"deviceId", "dev_a"},
                              {"capabilities", json::Json::array({"vyr.agent.ready", "backup"})},
                              {"endpoints", json::Json::array()},
                              {"updatedAt", "2026-03-01T11:00:00Z"},
                              {"expiresAt", "2026-03-01T12:00:00Z"}};
const json::Json kDevice = {{"id", "dev_0123456789abcdefghij"}, {"tenantId", "ten_1"},
                            {"repositoryId", "rep_1"},          {"role", "target"},
                            {"platform", "macos"},              {"signingPublicKey", "AAAA"},
                            {"encryptionPublicKey", "BBBB"},    {"createdAt", "2026-03-01T10:00:00Z"}};

std::string peers_with(const json::Json& peer) { return json::to_compact(json::Json{{"peers", json::Json::array({peer})}}); }

TEST(Devices, PeersAnswer) {
  auto empty = parse_peers_response(R"({"peers":[]})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->peers.empty());

  const json::Json full = {{"credential", kEnvelope}, {"presence", kPresence}};
  auto two = parse_peers_response(
      json::to_compact(json::Json{{"peers", json::Json::array({full, {{"credential", kEnvelope}}})}}));
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->peers.size(), 2u);
  ASSERT_TRUE(two->peers[0].presence.has_value());
  EXPECT_EQ(two->peers[0].presence->capabilities, (std::vector<std::string>{"vyr.agent.ready", "backup"}));
  EXPECT_FALSE(two->peers[1].presence.has_value());
  EXPECT_EQ(two->peers[1].credential.payload, "e30");

  auto null_presence = parse_peers_response(peers_with({{"credential", kEnvelope}, {"presence", nullptr}}));
  ASSERT_TRUE(null_presence.ok());
  EXPECT_FALSE(null_presence->peers[0].presence.has_value());

  // Times are not read: an unparsable expiry still reads.
  json::Json odd = kPresence;
  odd["expiresAt"] = "soon";
  EXPECT_TRUE(parse_peers_response(peers_with({{"credential", kEnvelope}, {"presence", odd}})).ok());
}

TEST(Devices, OneBadRecordInvalidatesTheDocument) {
  auto with_presence = [](const std::function<void(json::Json&)>& change) {
    json::Json presence = kPresence;
    change(presence);
    return peers_with({{"credential", kEnvelope}, {"presence", presence}});
  };
  const std::string bad[] = {
      "{}",
      R"({"peers":[],"next":""})",
      R"({"peers":null})",
      R"({"peers":[{}]})",
      peers_with({{"credential", kEnvelope}, {"presence", json::Json::object()}}),
      peers_with({{"presence", kPresence}}),
      peers_with({{"credential", kEnvelope}, {"presence", kPresence}, {"seen", true}}),
      peers_with({{"credential", nullptr}}),
      with_presence([](auto& p) { p["sixth"] = ""; }),
      with_presence([](auto& p) { p["capabilities"] = json::Json::array({"a", 1}); }),
      with_presence([](auto& p) { p["endpoints"] = nullptr; }),
      with_presence([](auto& p) { p["updatedAt"] = 0; }),
      with_presence([](auto& p) { p.erase("deviceId"); }),
      R"({"peers":[{"credential":{"schema":"s","algorithm":"a","keyId":"k","payload":"p","signature":"g","x":""}}]})",
      R"({"peers":[{"credential":{"schema":"s","algorithm":"a","keyId":"k","keyId":"k","payload":"p","signature":"g"}}]})",
      R"({"peers":[]} [])",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_peers_response(text).ok()) << text;
}

TEST(Devices, EnrollmentAnswer) {
  const json::Json answer = {{"device", kDevice}, {"credential", kEnvelope},
                             {"requestSignatureSchema", std::string(kRequestSigningTag)}};
  auto read = parse_enrollment_response(json::to_compact(answer));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->device.revoked_at, "");  // absent reads as empty
  EXPECT_EQ(read->device.id, "dev_0123456789abcdefghij");
  EXPECT_EQ(read->request_signature_schema, kRequestSigningTag);

  json::Json revoked = answer;
  revoked["device"]["revokedAt"] = "2026-03-02T00:00:00Z";
  EXPECT_EQ(parse_enrollment_response(json::to_compact(revoked))->device.revoked_at, "2026-03-02T00:00:00Z");

  auto edited = [&](const std::function<void(json::Json&)>& change) {
    json::Json j = answer;
    change(j);
    return json::to_compact(j);
  };
  const std::string bad[] = {
      edited([](auto& j) { j["device"]["revokedAt"] = nullptr; }),
      edited([](auto& j) { j["device"]["createdAt"] = 0; }),
      edited([](auto& j) { j["device"]["name"] = "mac"; }),
      edited([](auto& j) { j["device"].erase("platform"); }),
      edited([](auto& j) { j.erase("requestSignatureSchema"); }),
      edited([](auto& j) { j["credential"] = "e30"; }),
      edited([](auto& j) { j["extra"] = 1; }),
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_enrollment_response(text).ok()) << text;
}

TEST(Devices, CredentialPayload) {
  const json::Json credential = {{"schema", "anything at all"}, {"issuedAt", "not a time"},
                                 {"expiresAt", ""},            {"deviceId", "dev_a"},
                                 {"tenantId", "ten_1"},        {"repositoryId", "rep_1"},
                                 {"role", "agent"},            {"platform", "linux"},
                                 {"signingPublicKey", "AAAA"}, {"encryptionPublicKey", "BBBB"}};
  auto verified = verify_envelope<DeviceCredential>(testing::sign_envelope(json::to_compact(credential)),
                                                    testing::service_pin());
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->schema, "anything at all");
  EXPECT_EQ(verified->encryption_public_key, "BBBB");
  for (const auto& item : credential.items()) {
    json::Json missing = credential;
    missing.erase(item.key());
    EXPECT_FALSE(parse_device_credential(json::to_compact(missing)).ok()) << item.key();
  }
}

}  // namespace
}  // namespace vyr::relay
