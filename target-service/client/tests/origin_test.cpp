// Origins through TargetClient::create, row by row against Node's URL: the
// texts the URL Standard accepts but normalises either work, reaching the
// fake relay at exactly the requested path, or are refused with the
// sentence; none reaches another host or path.
#include <fstream>

#include "relay_suite.hpp"

namespace vyr::client {
namespace {

using json::Json;

class Origins : public testing::RelaySuite {};

std::string replace_port(std::string text, int port) {
  const std::string mark = "{p}";
  for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), std::to_string(port));
  return text;
}

TEST_F(Origins, AgreeWithNodeAndReachOnlyTheirHost) {
  const std::vector<std::string> rows = {
      "https://127.0.0.1:{p}",
      "https://127.0.0.1:{p}/",
      "https://127.0.0.1:{p}///",  // path "///" once the last slashes are counted
      "HTTPS://LOCALHOST:{p}",
      "https://localhost:{p}/.",
      "https://localhost:{p}/%2e",
      "https://localhost:{p}/..",
      "https://localhost:{p}\\",
      "https://local\thost:{p}/",
      "https://127.0.0.1:{p}\n",
      " https://127.0.0.1:{p}",
      "https://0x7f.0.0.1:{p}",
      "https://127.1:{p}",
      "https://127.0.0.1:{p}/v1",
      "https://127.0.0.1:{p}/./v1/..",
      "https://127.0.0.1:{p}?",
      "https://127.0.0.1:{p}/#",
      "https://127.0.0.1:{p}?a=1",
      "https://user@127.0.0.1:{p}",
      "https://:secret@127.0.0.1:{p}",
      "https://@127.0.0.1:{p}",
      "http://127.0.0.1:{p}",
      "wss://127.0.0.1:{p}",
      "https:127.0.0.1:{p}",
      "https://127.0.0.1:{p}@evil.example",
      "https://evil.example\\@127.0.0.1:{p}",
      "https://127.0.0.1:{p}\\@evil.example",
      "https://",
      "",
  };
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(replace_port(row, relay_->api_port()));
  test_support::TempDir dir;
  const auto corpus = dir / "origins.json";
  {
    Json list = Json::array();
    for (const auto& t : texts) list.push_back(t);
    std::ofstream(corpus) << json::to_compact(list);
  }
  auto node = process::run_capture(
      {"/usr/bin/node", {(test_support::source_root() / "common/tests/tools/url_node.mjs").string(), corpus.string()},
       {}, {}});
  ASSERT_TRUE(node.ok() && node->exit.success());
  const Json verdicts = Json::parse(node->out);
  ASSERT_EQ(verdicts.size(), texts.size());

  auto pin = TargetClient::load_trust(relay_->pin_file());
  ASSERT_TRUE(pin.ok());
  int accepted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(json::to_compact(Json(texts[i])));
    const Json& v = verdicts[i];
    const bool node_valid = v["ok"].get<bool>() && v["scheme"] == "https" && v["host"] != "" &&
                            v["username"] == "" && v["password"] == "" && !v["hasQuery"].get<bool>() &&
                            !v["hasFragment"].get<bool>() && (v["path"] == "" || v["path"] == "/");
    ClientOptions options;
    options.ca_file = relay_->ca_file();
    auto c = TargetClient::create(texts[i], relay_->connect_origin(), *pin, options);
    EXPECT_EQ(c.ok(), node_valid);
    if (!c) {
      EXPECT_EQ(c.error().message(), "VYR target origins must be HTTPS origins");
      EXPECT_EQ(c.error().kind(), TargetError::Kind::Configuration);
      continue;
    }
    ++accepted;
    EXPECT_NE(c->api_origin().back(), '/');
    // Node names 127.0.0.1 or localhost, on the fake's port: the request
    // must arrive there, at exactly the signed path.
    ASSERT_TRUE(v["host"] == "127.0.0.1" || v["host"] == "localhost");
    ASSERT_EQ(v["port"], std::to_string(relay_->api_port()));
    const std::string path = "/v1/origin/" + std::to_string(i);
    relay_->script("api", "GET", path, Json::array({{{"body", "{}"}}}));
    auto prepared = c->signed_request(Origin::api, path, "GET", "", testing::kDeviceId, secrets_);
    ASSERT_TRUE(prepared.ok());
    auto answer = c->send(*prepared);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_TRUE(read_json(*answer).ok());
    EXPECT_EQ(logged(path).size(), 1u);
  }
  EXPECT_GE(accepted, 10);
  // Nothing but the probes arrived.
  for (const auto& entry : relay_->log()) {
    EXPECT_EQ(entry["path"].get<std::string>().rfind("/v1/origin/", 0), 0u) << entry.dump();
  }

  // Trailing slashes all go; the connect origin is tested too, before the pin.
  auto trailing = TargetClient::create(relay_->api_origin() + "/", relay_->connect_origin(), *pin);
  ASSERT_TRUE(trailing.ok());
  EXPECT_EQ(trailing->api_origin(), relay_->api_origin());
  relay::TrustPin broken = *pin;
  broken.public_key = "AAAA";
  EXPECT_EQ(TargetClient::create(relay_->api_origin(), "http://127.0.0.1", broken).error().message(),
            "VYR target origins must be HTTPS origins");
  EXPECT_EQ(TargetClient::create(relay_->api_origin(), relay_->connect_origin(), broken).error().message(),
            "VYR target trust pin is invalid");
}

}  // namespace
}  // namespace vyr::client
