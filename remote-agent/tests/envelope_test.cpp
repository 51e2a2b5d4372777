// Trust pins and signed envelopes: interop with an independent signer, the
// order of the checks, and a tamper table.
#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include "vyr/common/process.hpp"
#include "vyr/relay/devices.hpp"
#include "vyr/relay/directory.hpp"
#include "vyr/relay/envelope.hpp"

namespace vyr::relay {
namespace {

using testing::bytes_of;
using testing::service_pin;
using testing::sign_envelope;

constexpr std::string_view kCredential = R"({"schema":"vyr.device-credential.v1","issuedAt":"2026-03-01T10:00:00Z",
"expiresAt":"2026-04-01T10:00:00Z","deviceId":"dev_0123456789abcdefghij","tenantId":"ten_1","repositoryId":"rep_1",
"role":"agent","platform":"macos","signingPublicKey":"AAAA","encryptionPublicKey":"BBBB"})";

TEST(Envelope, VerifiesWhatPythonCryptographySigned) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "payload.json", kCredential);
  auto run = process::run_capture({"/usr/bin/python3",
                                   {(testing::source_dir() / "remote-agent/tests/tools/sign_envelope.py").string(),
                                    (dir.path() / "payload.json").string(), "python-key"},
                                   {},
                                   {}});
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->exit.success()) << run->err;
  auto doc = json::parse_strict(run->out);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  auto pin = read_trust_pin((*doc)["pin"]);
  auto envelope = read_signed_envelope((*doc)["envelope"]);
  ASSERT_TRUE(pin.ok()) << pin.error();
  ASSERT_TRUE(envelope.ok()) << envelope.error();

  auto credential = verify_envelope<DeviceCredential>(*envelope, *pin);
  ASSERT_TRUE(credential.ok()) << credential.error();
  EXPECT_EQ(credential->device_id, "dev_0123456789abcdefghij");
  EXPECT_EQ(credential->role, "agent");

  // The same envelope against our own service pin: signed by another key.
  auto other_pin = service_pin();
  other_pin.key_id = "python-key";
  EXPECT_EQ(verify_envelope<DeviceCredential>(*envelope, other_pin).error().sentence(),
            "VYR signed payload did not verify");
}

// Each row changes one thing of a good envelope or pin; the first failing
// step decides the sentence.
TEST(Envelope, TamperTable) {
  const SignedEnvelope good = sign_envelope(kCredential);
  const std::string sig_over_text = base64url::encode(*testing::service_key().sign(bytes_of(good.payload)));
  std::string reformatted(kCredential);
  reformatted.insert(1, " ");
  const std::string sig_over_reformatted = base64url::encode(*testing::service_key().sign(bytes_of(reformatted)));

  auto set_unused_bits = [](std::string s) {
    // The last character of an 86-char signature carries 4 unused low bits.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    s.back() = kAlphabet[kAlphabet.find(s.back()) | 1];
    return s;
  };
  auto flip_middle = [](std::string s) {
    s[10] = s[10] == 'A' ? 'B' : 'A';
    return s;
  };

  struct Case {
    const char* name;
    std::function<void(SignedEnvelope&, TrustPin&)> change;
    const char* sentence;
  };
  const Case cases[] = {
      {"schema letter case", [](auto& e, auto&) { e.schema = "VYR.signed-envelope.v1"; },
       "VYR signed-envelope metadata is not trusted"},
      {"schema truncated", [](auto& e, auto&) { e.schema.pop_back(); }, "VYR signed-envelope metadata is not trusted"},
      {"algorithm lower case", [](auto& e, auto&) { e.algorithm = "ed25519"; },
       "VYR signed-envelope metadata is not trusted"},
      {"other key id", [](auto& e, auto&) { e.key_id = "svc-2026-02"; }, "VYR signed-envelope metadata is not trusted"},
      {"key id prefix", [](auto& e, auto&) { e.key_id.pop_back(); }, "VYR signed-envelope metadata is not trusted"},
      {"key id case", [](auto& e, auto&) { e.key_id = "SVC-2026-01"; }, "VYR signed-envelope metadata is not trusted"},
      {"other key id, broken everything else",
       [](auto& e, auto& p) {
         e.key_id = "x";
         e.payload = "==";
         e.signature = "";
         p.schema = "";
       },
       "VYR signed-envelope metadata is not trusted"},
      {"payload padded", [](auto& e, auto&) { e.payload += "="; }, "VYR signed payload is malformed"},
      {"payload line break", [](auto& e, auto&) { e.payload.insert(20, "\n"); }, "VYR signed payload is malformed"},
      {"payload standard alphabet", [](auto& e, auto&) { e.payload[3] = '+'; }, "VYR signed payload is malformed"},
      {"payload one char in last group",
       [](auto& e, auto&) {
         while (e.payload.size() % 4 != 1) e.payload += "A";
       },
       "VYR signed payload is malformed"},
      {"payload and signature malformed",
       [](auto& e, auto&) {
         e.payload += "=";
         e.signature = "!";
       },
       "VYR signed payload is malformed"},
      {"signature padded", [](auto& e, auto&) { e.signature += "=="; }, "VYR signed payload signature is malformed"},
      {"signature trailing bits", [&](auto& e, auto&) { e.signature = set_unused_bits(e.signature); },
       "VYR signed payload signature is malformed"},
      {"signature truncated to 63 bytes", [](auto& e, auto&) { e.signature.resize(84); },
       "VYR signed payload signature is malformed"},
      {"signature of 65 bytes", [](auto& e, auto&) { e.signature = base64url::encode(std::string(65, 'x')); },
       "VYR signed payload signature is malformed"},
      {"signature malformed, pin invalid too",
       [](auto& e, auto& p) {
         e.signature = "*";
         p.schema = "vyr.service-trust.v2";
       },
       "VYR signed payload signature is malformed"},
      {"pin schema", [](auto&, auto& p) { p.schema = "vyr.service-trust.v2"; }, "VYR service trust metadata is invalid"},
      {"pin algorithm", [](auto&, auto& p) { p.algorithm = "ED25519"; }, "VYR service trust metadata is invalid"},
      {"pin key 31 bytes", [](auto&, auto& p) { p.public_key = base64url::encode(std::string(31, 'k')); },
       "An VYR public signing key has an invalid length"},
      {"pin key not a point",
       [](auto&, auto& p) { p.public_key = base64url::encode(testing::from_hex("02" + std::string(62, '0'))); },
       "An VYR public signing key is invalid"},
      {"pin key padded", [](auto&, auto& p) { p.public_key += "="; }, "An VYR public signing key is malformed"},
      {"signature bit flipped", [&](auto& e, auto&) { e.signature = flip_middle(e.signature); },
       "VYR signed payload did not verify"},
      {"signature over the base64 text", [&](auto& e, auto&) { e.signature = sig_over_text; },
       "VYR signed payload did not verify"},
      {"signature over reformatted JSON", [&](auto& e, auto&) { e.signature = sig_over_reformatted; },
       "VYR signed payload did not verify"},
      {"payload changed", [](auto& e, auto&) { e.payload = base64url::encode(std::string(kCredential) + " "); },
       "VYR signed payload did not verify"},
      {"payload truncated", [](auto& e, auto&) { e.payload.resize(e.payload.size() / 4 * 4 - 4); },
       "VYR signed payload did not verify"},
      {"signed by another key", [](auto& e, auto&) { e = sign_envelope(kCredential, testing::key_from_seed_byte(7)); },
       "VYR signed payload did not verify"},
      {"empty payload, validly signed", [](auto& e, auto&) { e = sign_envelope(""); }, "VYR signed payload is invalid"},
      {"two JSON values, validly signed",
       [](auto& e, auto&) { e = sign_envelope(std::string(kCredential) + " {}"); }, "VYR signed payload is invalid"},
      {"credential without a key, validly signed",
       [](auto& e, auto&) { e = sign_envelope(R"({"schema":"x"})"); }, "VYR signed payload is invalid"},
      {"trailing whitespace is fine", [](auto& e, auto&) { e = sign_envelope(std::string(kCredential) + " \t\r\n"); },
       nullptr},
      {"any pin key id matches the same envelope key id",
       [](auto& e, auto& p) {
         p.key_id = "";
         e = sign_envelope(kCredential, testing::service_key(), "");
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedEnvelope envelope = good;
    TrustPin pin = service_pin();
    c.change(envelope, pin);
    auto result = verify_envelope<DeviceCredential>(envelope, pin);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().sentence(), std::string_view(c.sentence));
      EXPECT_EQ(result.error().kind(), AgentError::Protocol);
    }
  }
}

TEST(Envelope, PayloadIsReadAsTheRequestedRecord) {
  // A valid credential is not a valid directory.
  auto envelope = sign_envelope(kCredential);
  EXPECT_TRUE(verify_envelope<DeviceCredential>(envelope, service_pin()).ok());
  EXPECT_EQ(verify_envelope<DirectoryPayload>(envelope, service_pin()).error().sentence(),
            "VYR signed payload is invalid");
}

TEST(TrustPin, ReadersAreStrict) {
  const std::string good = R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":"k","publicKey":"x"})";
  ASSERT_TRUE(parse_trust_pin(good).ok());
  const char* bad[] = {
      R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":"k"})",
      R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":"k","publicKey":"x","extra":"y"})",
      R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":"k","keyId":"k","publicKey":"x"})",
      R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":null,"publicKey":"x"})",
      R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":7,"publicKey":"x"})",
      R"(["vyr.service-trust.v1"])",
      R"({"schema":"vyr.service-trust.v1","algorithm":"Ed25519","keyId":"k","publicKey":"x"} {})",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_trust_pin(text).ok()) << text;

  const std::string envelope = R"({"schema":"s","algorithm":"a","keyId":"k","payload":"p","signature":"g"})";
  ASSERT_TRUE(parse_signed_envelope(envelope).ok());
  EXPECT_FALSE(parse_signed_envelope(R"({"schema":"s","algorithm":"a","payload":"p","signature":"g"})").ok());
  EXPECT_FALSE(
      parse_signed_envelope(R"({"schema":"s","algorithm":"a","keyId":"k","payload":"p","signature":"g","x":""})").ok());
}

TEST(TrustPin, VerifyingKeyIgnoresKeyId) {
  auto pin = service_pin();
  for (const char* id : {"", "anything at all", "\n"}) {
    pin.key_id = id;
    EXPECT_TRUE(pin.verifying_key().ok());
  }
}

}  // namespace
}  // namespace vyr::relay
