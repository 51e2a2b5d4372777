#pragma once
// Runs the fault-injecting proxy (testing/fault-proxy, Python) in front of
// the fake relay's two origins: the same TLS material, so a client given
// the test CA trusts it as it trusts the relay; rules and modes set through
// its control channel. Its users link cpp-httplib, like the fake relay's.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"
#include "vyr/test_support/fake_relay.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::test_support {

class FaultProxy {
 public:
  explicit FaultProxy(const FakeRelay& relay) {
    const fs::path tls = tls_material();
    process::Command command{"/usr/bin/python3",
                             {(source_root() / "testing/fault-proxy/fault_proxy.py").string(), "--cert",
                              (tls / "server.pem").string(), "--key", (tls / "server.key").string(), "--ca",
                              (tls / "ca.pem").string(), "--upstream", "api=" + std::to_string(relay.api_port()),
                              "--upstream", "connect=" + std::to_string(relay.connect_port())},
                             {},
                             {}};
    service_ = std::make_unique<PortedService>(command, "the fault proxy");
    api_port_ = service_->port("api");
    connect_port_ = service_->port("connect");
    control_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port("control"));
  }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string api_origin() const { return "https://127.0.0.1:" + std::to_string(api_port_); }
  std::string connect_origin() const { return "https://127.0.0.1:" + std::to_string(connect_port_); }

  // The rules, first match wins: {"origin", "method", "path" prefix,
  // "times", "fault", ...} (see fault_proxy.py).
  void rules(const Json& rules) { order("/rules", {{"rules", rules}}); }
  // "open", "refuse" or "blackhole" for "api", "connect" or "*".
  void mode(const std::string& origin, const std::string& mode) {
    order("/mode", {{"origin", origin}, {"mode", mode}});
  }
  void reset() { order("/reset", Json::object()); }
  // Every request seen: origin, method, path, fault (null when none).
  Json log() {
    auto answer = control_->Get("/log");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? Json::parse(answer->body) : Json::array();
  }

 private:
  void order(const std::string& path, const Json& body) {
    auto answer = control_->Post(path, json::to_compact(body), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << path;
  }

  // Before the control client, so that the client is closed first.
  std::unique_ptr<PortedService> service_;
  int api_port_ = 0;
  int connect_port_ = 0;
  std::unique_ptr<httplib::Client> control_;
};

}  // namespace vyr::test_support
