// The relay client against the fake relay service: signed requests checked
// by the fake in Python, bounded answers, redirects, TLS and the peers form.
#include <atomic>
#include <chrono>
#include <thread>

#include "relay_suite.hpp"
#include "vyr/relay/envelope.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::client {
namespace {

using json::Json;
using testing::kDeviceId;
using testing::kPeerId;

class Transport : public testing::RelaySuite {
 protected:
  // A signed GET of `path` on the API origin, read with `limit`.
  TargetResult<std::string> get(const TargetClient& c, const std::string& path, std::size_t limit) {
    auto prepared = c.signed_request(Origin::api, path, "GET", "", kDeviceId, secrets_);
    if (!prepared) return err(std::move(prepared).error());
    auto answer = c.send(*prepared);
    if (!answer) return err(std::move(answer).error());
    return read_bytes(*answer, limit);
  }
};

TEST_F(Transport, AnswersAreBoundedCheckedAndNeverRedirected) {
  const TargetClient c = client();
  const std::string location = relay_->api_origin() + "/v1/elsewhere";
  struct Row {
    const char* name;
    Json answer;
    std::size_t limit;
    std::string expected;  // body length as text, or the error's sentence
  };
  const Row rows[] = {
      {"exactly the limit", {{"repeatByte", "a"}, {"repeatCount", 524288}}, 524288, "524288"},
      {"one byte over", {{"repeatByte", "a"}, {"repeatCount", 524289}}, 524288, "VYR service response is too large"},
      {"declared over the limit, short body", {{"body", "x"}, {"contentLength", 524289}}, 524288,
       "VYR service response is too large"},
      {"500 with an oversized body", {{"status", 500}, {"repeatByte", "e"}, {"repeatCount", 600000}}, 524288,
       "VYR service request failed: VYR service returned HTTP 500"},
      {"301 is not followed", {{"status", 301}, {"headers", {{"Location", location}}}}, 524288,
       "VYR service request failed: VYR service returned HTTP 301"},
      {"204 without a body", {{"status", 204}}, 16, "0"},
      {"large limit", {{"repeatByte", "o"}, {"repeatCount", 4198400}}, 4198400, "4198400"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = std::string("/v1/t/") + std::to_string(&row - rows);
    relay_->script("api", "GET", path, Json::array({row.answer}));
    auto body = get(c, path, row.limit);
    const std::string got = body ? std::to_string(body->size()) : body.error().message();
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(logged(path).size(), 1u);
  }
  EXPECT_TRUE(logged("/v1/elsewhere").empty());

  // A body cut short of its declared length cannot be read.
  relay_->script("api", "GET", "/v1/short", Json::array({{{"body", "12345"}, {"contentLength", 10}}}));
  auto short_body = get(c, "/v1/short", 524288);
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(short_body.error().kind(), TargetError::Kind::Service);
}

TEST_F(Transport, JsonAnswersAllowOnlyWhitespaceAfterTheValue) {
  const TargetClient c = client();
  const std::pair<const char*, bool> bodies[] = {
      {"{\"a\":1}\r\n", true}, {"{\"a\":1} \t\n", true}, {"{\"a\":1}x", false},
      {"{\"a\":1}{}", false},  {"", false},              {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& [body, ok] : bodies) {
    SCOPED_TRACE(body);
    relay_->script("api", "POST", "/v1/json", Json::array({{{"body", body}}}));
    auto value = c.signed_json(Origin::api, "/v1/json", "{}", kDeviceId, secrets_);
    if (ok) {
      ASSERT_TRUE(value.ok()) << value.error().message();
      EXPECT_EQ((*value)["a"], 1);
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.error().message(), "VYR service response is invalid");
      EXPECT_EQ(value.error().kind(), TargetError::Kind::Protocol);
    }
  }
  const auto posts = logged("/v1/json");
  ASSERT_EQ(posts.size(), std::size(bodies));
  EXPECT_EQ(posts[0]["contentType"], "application/json");
  EXPECT_EQ(posts[0]["userAgent"], "VYR-Target/0.4.12-beta.1");
  EXPECT_EQ(posts[0]["bodyHex"], "7b7d");
  EXPECT_EQ(posts[0]["verdict"], "valid");
}

TEST_F(Transport, SignedRequestsVerifyAtTheServiceAndReadTheSeedEachTime) {
  const TargetClient c = client();
  relay_->script("connect", "GET", "/v1/relay/pending", Json::array({{{"body", "{}"}, {"repeat", true}}}));
  for (int i = 0; i < 3; ++i) {
    auto prepared = c.signed_request(Origin::connect, "/v1/relay/pending", "GET", "", kDeviceId, secrets_);
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    EXPECT_TRUE(prepared->body.empty());
    auto answer = c.send(*prepared);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_TRUE(read_bytes(*answer, 16).ok());
  }
  EXPECT_EQ(memory_.reads("device-signing-seed"), 3u);
  const auto gets = logged("/v1/relay/pending");
  ASSERT_EQ(gets.size(), 3u);
  for (const auto& entry : gets) {
    EXPECT_EQ(entry["origin"], "connect");
    EXPECT_EQ(entry["verdict"], "valid");  // the empty body was hashed
    EXPECT_EQ(entry["bodySha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }

  // A signature the test corrupts is refused and logged so.
  auto prepared = c.signed_request(Origin::api, "/v1/peers", "POST", "{}", kDeviceId, secrets_);
  ASSERT_TRUE(prepared.ok());
  prepared->headers.emplace_back("Content-Type", "application/json");
  prepared->body = "{ }";  // not the bytes that were signed
  auto answer = c.send(*prepared);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(read_bytes(*answer, 1024).error().message(),
            "VYR service request failed: VYR service returned HTTP 401");
  EXPECT_EQ(logged("/v1/peers").back()["verdict"], "invalid: the signature does not verify");
  expected_invalid_ = 1;
}

TEST_F(Transport, RefusalsBeforeAnythingIsSent) {
  const TargetClient c = client();
  struct Row {
    const char* name;
    std::string path;
    std::string method;
    std::string device;
    std::string sentence;
  };
  const Row rows[] = {
      {"query in the path", "/v1/peers?x=1", "GET", kDeviceId, "VYR signed service response failed verification"},
      {"bare ? in the path", "/v1/peers?", "POST", kDeviceId, "VYR signed service response failed verification"},
      {"relative path", "v1/peers", "GET", kDeviceId, "VYR signed service response failed verification"},
      {"line feed in the path", "/v1/a\n/v1/b", "GET", kDeviceId, "VYR signed service response failed verification"},
      {"device over 96 bytes", "/v1/peers", "GET", std::string(97, 'd'),
       "VYR signed service response failed verification"},
      {"other method", "/v1/peers", "PUT", kDeviceId, "VYR target request method is unsupported"},
      {"lower-case method", "/v1/peers", "get", kDeviceId, "VYR target request method is unsupported"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto prepared = c.signed_request(Origin::api, row.path, row.method, "", row.device, secrets_);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message(), row.sentence);
    EXPECT_EQ(prepared.error().kind(), TargetError::Kind::Protocol);
  }
  EXPECT_TRUE(relay_->log().empty());

  // The identity is read first: without it nothing is signed.
  platform::MemorySecretStore empty;
  TargetSecretStore none(empty);
  EXPECT_EQ(c.signed_request(Origin::api, "/v1/peers", "PUT", "", kDeviceId, none).error().message(),
            "The VYR target signing identity is unavailable");
  SecretBytes short_seed(31);
  EXPECT_EQ(signing_key(short_seed).error().message(), "VYR target signing identity has an invalid length");
  EXPECT_EQ(signing_key(short_seed).error().kind(), TargetError::Kind::Identity);
}

TEST_F(Transport, PeersFormVerifiesWithTheFakesServiceKey) {
  const TargetClient c = client();
  auto peers = c.signed_peers(kDeviceId, secrets_);
  ASSERT_TRUE(peers.ok()) << peers.error().message();
  ASSERT_EQ(peers->peers.size(), 1u);
  auto credential = relay::verify_envelope<relay::DeviceCredential>(peers->peers[0].credential, c.trust_pin());
  ASSERT_TRUE(credential.ok());
  EXPECT_EQ(credential->device_id, kPeerId);
  EXPECT_FALSE(peers->peers[0].presence.has_value());
  EXPECT_EQ(logged("/v1/peers").at(0)["bodyHex"], "7b7d");

  relay_->script("api", "POST", "/v1/peers", Json::array({{{"json", {{"peers", "none"}}}}}));
  EXPECT_EQ(c.signed_peers(kDeviceId, secrets_).error().message(), "VYR service response is invalid");
}

TEST_F(Transport, TwoThreadsShareOneClient) {
  const TargetClient c = client();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (c.signed_peers(kDeviceId, secrets_).ok()) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 10);
}

TEST_F(Transport, ProxyVariablesAreIgnored) {
  test_support::ScopedEnv env;
  env.set("https_proxy", "http://127.0.0.1:9").set("HTTPS_PROXY", "http://127.0.0.1:9").set("all_proxy",
                                                                                            "http://127.0.0.1:9");
  EXPECT_TRUE(client().signed_peers(kDeviceId, secrets_).ok());
}

TEST_F(Transport, TlsIsVerifiedAgainstTheGivenCaAndName) {
  // The system's trust store does not hold the test CA.
  {
    auto pin = TargetClient::load_trust(relay_->pin_file());
    auto system = TargetClient::create(relay_->api_origin(), relay_->connect_origin(), *pin);
    ASSERT_TRUE(system.ok());
    auto peers = system->signed_peers(kDeviceId, secrets_);
    ASSERT_FALSE(peers.ok());
    EXPECT_EQ(peers.error().kind(), TargetError::Kind::Service);
  }
  for (const char* cert : {"other-ca-server", "wrong-name"}) {
    SCOPED_TRACE(cert);
    testing::FakeRelay other(cert);
    auto pin = TargetClient::load_trust(other.pin_file());
    ClientOptions options;
    options.ca_file = relay_->ca_file();
    auto c = TargetClient::create(other.api_origin(), other.connect_origin(), *pin, options);
    ASSERT_TRUE(c.ok());
    auto peers = c->signed_peers(kDeviceId, secrets_);
    ASSERT_FALSE(peers.ok());
    EXPECT_EQ(peers.error().kind(), TargetError::Kind::Service);
    EXPECT_EQ(peers.error().message().rfind("VYR service request failed: ", 0), 0u);
    EXPECT_TRUE(other.log().empty());
  }
}

// The relay's data plane fails on a stall, not on its whole length; the
// control plane keeps its whole-request limit; a stop ends a request in
// flight at once and refuses the next before it is sent.
TEST_F(Transport, TimeLimitsAndStop) {
  ClientOptions options;
  options.limits.request = std::chrono::milliseconds(1500);
  options.limits.stall = std::chrono::milliseconds(500);
  std::atomic<bool> stop{false};
  options.stop = &stop;
  const TargetClient c = client(options);
  auto timed = [&](Origin origin, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    auto prepared = c.signed_request(origin, path, "GET", "", kDeviceId, secrets_);
    EXPECT_TRUE(prepared.ok());
    auto answer = c.send(*prepared);
    auto body = answer ? read_bytes(*answer, 1024) : TargetResult<std::string>(err(std::move(answer).error()));
    return std::make_pair(body ? std::string("ok") : body.error().message(),
                          std::chrono::steady_clock::now() - start);
  };
  struct Row {
    const char* name;
    Origin origin;
    const char* path;
    int hold_ms;
    std::string expected;  // "ok" or the start of the error
  };
  const Row rows[] = {
      {"data plane, silent past the stall limit", Origin::connect, "/v1/relay/t1", 3000,
       "VYR service request failed: no data moved for 500 milliseconds"},
      {"control plane, held past the request limit", Origin::api, "/v1/t2", 3000,
       "VYR service request failed: Operation timed out after 15"},
      {"control plane, within its limit", Origin::api, "/v1/t3", 200, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relay_->script(row.origin == Origin::api ? "api" : "connect", "GET", row.path,
                   Json::array({{{"delayMs", row.hold_ms}, {"body", "x"}}}));
    const auto [got, took] = timed(row.origin, row.path);
    EXPECT_TRUE(got.starts_with(row.expected)) << got;
  }

  relay_->script("connect", "GET", "/v1/rendezvous/t4", Json::array({{{"delayMs", 20000}, {"body", "x"}}}));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.store(true);
  });
  const auto [stopped, took] = timed(Origin::connect, "/v1/rendezvous/t4");
  stopper.join();
  EXPECT_EQ(stopped, "VYR service request failed: the request was stopped");
  EXPECT_LT(took, std::chrono::seconds(10));  // not the 20 s the relay holds it
  const std::size_t seen = relay_->log().size();
  EXPECT_EQ(timed(Origin::api, "/v1/t5").first, "VYR service request failed: the request was stopped");
  EXPECT_EQ(relay_->log().size(), seen);  // never sent
}

}  // namespace
}  // namespace vyr::client
