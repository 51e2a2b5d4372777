// Request signing: the signing text, the binding checks and interop with the
// openssl command.
#include <gtest/gtest.h>

#include <chrono>

#include "relay_fixture.hpp"
#include "vyr/common/process.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/request_signing.hpp"

namespace vyr::relay {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;

constexpr std::string_view kSha256OfEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kSha256OfBraces = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// Fills with one byte value and counts its calls; fails when told to.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(bool fail = false) : fail_(fail) {}
  bool fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (fail_) return false;
    for (auto& b : out) b = next_++;
    return true;
  }
  int calls = 0;

 private:
  bool fail_;
  std::uint8_t next_ = 0;
};

const time::TimePoint kNow = testing::at("2026-01-01T00:00:00.75Z");

// A refused binding draws no randomness and has the binding sentence.
void check(bool ok, const AgentResult<SignedHeaders>& headers, const std::string& device,
           const ScriptedRandom& random) {
  if (ok) {
    ASSERT_TRUE(headers.ok()) << headers.error();
    EXPECT_EQ(headers->device, device);
  } else {
    ASSERT_FALSE(headers.ok());
    EXPECT_EQ(headers.error().sentence(), "VYR request binding is invalid");
    EXPECT_EQ(headers.error().kind(), AgentError::Protocol);
    EXPECT_EQ(random.calls, 0);  // refused before any randomness is drawn
  }
}

TEST(RequestSigning, SignatureVerifiesWithOpensslPkeyutl) {
  const SigningKey& key = testing::service_key();
  auto headers = signed_headers(key, "dev_0123456789abcdefghijklm", "post", "/v1/peers", std::string_view("{}"), kNow);
  ASSERT_TRUE(headers.ok()) << headers.error();
  EXPECT_EQ(headers->timestamp, "1767225600");

  // The signed text, written out by hand from the headers.
  const std::string text = std::string(kRequestSigningTag) + "\ndev_0123456789abcdefghijklm\n1767225600\n" +
                           headers->nonce + "\nPOST\n/v1/peers\n" + std::string(kSha256OfBraces);
  auto signature = base64url::decode(headers->signature);
  ASSERT_TRUE(signature.ok());

  testing::TempDir dir;
  const auto der_prefix = testing::from_hex("302a300506032b6570032100");  // Ed25519 SubjectPublicKeyInfo
  std::string der(der_prefix.begin(), der_prefix.end());
  der.append(reinterpret_cast<const char*>(key.public_key().data()), key.public_key().size());
  testing::write_file(dir.path() / "key.der", der);
  testing::write_file(dir.path() / "sig", std::string(signature->begin(), signature->end()));
  testing::write_file(dir.path() / "good", text);
  testing::write_file(dir.path() / "bad", text + "x");

  auto verify = [&](const char* message) {
    auto run = process::run_capture({"/usr/bin/openssl",
                                     {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                      (dir.path() / "key.der").string(), "-rawin", "-in",
                                      (dir.path() / message).string(), "-sigfile", (dir.path() / "sig").string()},
                                     {},
                                     {}});
    EXPECT_TRUE(run.ok());
    return run.ok() && run->exit.success();
  };
  EXPECT_TRUE(verify("good"));
  EXPECT_FALSE(verify("bad"));  // the check can fail
}

TEST(RequestSigning, SigningTextLayout) {
  EXPECT_EQ(signing_bytes("dev_1", 1767225600, "NONCE", "get", "/v1/relay/pending", {}),
            std::string(kRequestSigningTag) + "\ndev_1\n1767225600\nNONCE\nGET\n/v1/relay/pending\n" +
                std::string(kSha256OfEmpty));
  // Empty values keep their lines; the text never ends with a line feed.
  const std::string empty = signing_bytes("", 0, "", "", "/", {});
  EXPECT_EQ(empty, std::string(kRequestSigningTag) + "\n\n0\n\n\n/\n" + std::string(kSha256OfEmpty));
  EXPECT_NE(empty.back(), '\n');
  // Only ASCII letters are upper-cased; other bytes pass as they are.
  EXPECT_NE(signing_bytes("d", 1, "n", "p\xc3\xa9st-1", "/", {}).find("\nP\xc3\xa9ST-1\n"), std::string::npos);
  // Whitespace in a JSON body changes the digest.
  EXPECT_NE(signing_bytes("d", 1, "n", "POST", "/", bytes_of("{}")),
            signing_bytes("d", 1, "n", "POST", "/", bytes_of("{ }")));
}

TEST(RequestSigning, BindingChecks) {
  struct Case {
    const char* name;
    std::string device;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"device of 96 bytes", std::string(96, 'd'), "/v1/peers", true},
      {"device of 97 bytes", std::string(97, 'd'), "/v1/peers", false},
      {"empty device", "", "/v1/peers", true},
      {"non-ASCII device", "dev_\xc3\xa9", "/v1/peers", true},
      {"root path", "dev_1", "/", true},
      {"ack path", "dev_1", "/v1/relay/commits/ack", true},
      {"path with # and escape", "dev_1", "/v1/a#b%2Fc", true},
      {"empty path", "dev_1", "", false},
      {"relative path", "dev_1", "v1/peers", false},
      {"path with query", "dev_1", "/v1/peers?x=1", false},
      {"path with bare ?", "dev_1", "/v1/peers?", false},
      // Control characters would split the signed lines or inject a header.
      {"device with line feed", "dev_1\nX-Other: 1", "/", false},
      {"device with carriage return", "dev_1\r", "/", false},
      {"device with NUL", std::string("dev_1\0x", 7), "/", false},
      {"device with tab", "dev\t1", "/", false},
      {"device with DEL", "dev_1\x7f", "/", false},
      {"device with unit separator", "dev_1\x1f", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random;
    auto headers = signed_headers(testing::service_key(), c.device, "POST", c.path, std::string_view(), kNow, random);
    check(c.ok, headers, c.device, random);
  }
}

// Without the control-byte refusal, ("POST\n/1", "/2") and ("POST", "/1\n/2")
// would sign the very same bytes.
TEST(RequestSigning, ControlBytesInMethodOrPathAreRefused) {
  EXPECT_EQ(signing_bytes("d", 1, "n", "POST\n/1", "/2", bytes_of("")),
            signing_bytes("d", 1, "n", "POST", "/1\n/2", bytes_of("")));
  struct Case {
    const char* name;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"method with LF", "POST\n/v1/a", "/v1/b"},
      {"path with LF", "POST", "/v1/a\n/v1/b"},
      {"method with CR LF", "GET\r\n", "/v1/peers"},
      {"path with CR LF", "GET", "/v1/peers\r\nX-Other: 1"},
      {"method with NUL", std::string("GET\0", 4), "/v1/peers"},
      {"path with NUL", "GET", std::string("/v1/peers\0/x", 12)},
      {"method with DEL", "GET\x7f", "/v1/peers"},
      {"path with DEL", "GET", "/v1/\x7fpeers"},
      {"path with tab", "GET", "/v1/\tpeers"},
      {"whole request line in the path", "GET", "/v1/a HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRandom random;
    auto headers = signed_headers(testing::service_key(), "dev_1", c.method, c.path, std::string_view(), kNow, random);
    check(false, headers, "dev_1", random);
  }
  ScriptedRandom random;
  check(true, signed_headers(testing::service_key(), "dev_1", "get", "/v1/a%0A", std::string_view(), kNow, random),
        "dev_1", random);
  // Refused before the clock is looked at.
  EXPECT_EQ(signed_headers(testing::service_key(), "d", "GET\n", "/", std::string_view(), time::TimePoint{} - 1ns)
                .error()
                .sentence(),
            "VYR request binding is invalid");
}

TEST(RequestSigning, ClockAndRandomness) {
  const SigningKey& key = testing::service_key();
  const time::TimePoint before_epoch = time::TimePoint{} - 1ns;

  auto half_second = signed_headers(key, "d", "GET", "/", std::string_view(), time::TimePoint{} + 500ms);
  ASSERT_TRUE(half_second.ok());
  EXPECT_EQ(half_second->timestamp, "0");

  ScriptedRandom unused;
  auto early = signed_headers(key, "d", "GET", "/", std::string_view(), before_epoch, unused);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().sentence(), "The system clock is invalid");
  EXPECT_EQ(unused.calls, 0);
  // The binding comes first.
  EXPECT_EQ(signed_headers(key, "d", "GET", "", std::string_view(), before_epoch).error().sentence(),
            "VYR request binding is invalid");

  ScriptedRandom failing(true);
  auto no_random = signed_headers(key, "d", "GET", "/", std::string_view(), kNow, failing);
  ASSERT_FALSE(no_random.ok());
  EXPECT_EQ(no_random.error().sentence(), "Secure randomness is unavailable");
  EXPECT_EQ(no_random.error().kind(), AgentError::Crypto);
  EXPECT_EQ(failing.calls, 1);  // no retry
}

TEST(RequestSigning, FreshNonceEveryCall) {
  const SigningKey& key = testing::service_key();
  auto a = signed_headers(key, "dev_1", "POST", "/v1/peers", std::string_view("{}"), kNow);
  auto b = signed_headers(key, "dev_1", "POST", "/v1/peers", std::string_view("{}"), kNow);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->timestamp, b->timestamp);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_EQ(a->nonce.size(), 24u);
  EXPECT_EQ(base64url::decode(a->nonce)->size(), 18u);
  EXPECT_EQ(a->signature.size(), 86u);

  // The signature is over the text that signing_bytes builds from the headers.
  auto pin = testing::service_pin();
  auto verifying = pin.verifying_key();
  ASSERT_TRUE(verifying.ok());
  const std::string text = signing_bytes(a->device, 1767225600, a->nonce, "POST", "/v1/peers", bytes_of("{}"));
  EXPECT_TRUE(verifying->verify(bytes_of(text), *base64url::decode(a->signature)));
}

}  // namespace
}  // namespace vyr::relay
