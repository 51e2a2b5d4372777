#pragma once
// Runs the fake relay service (testing/fake-relay, Python) for one test suite:
// TLS material made by its helper, the service key's trust pin, a control
// channel to register devices, script answers and read the request log.
// Its users link cpp-httplib (the control channel) and the relay protocol
// library besides this one.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "vyr/common/base64.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/test_support/files.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::test_support {

namespace fs = std::filesystem;
using json::Json;

inline fs::path fake_relay_script(const std::string& name) {
  return source_root() / "testing/fake-relay" / name;
}

// The test CA, server certificates from it and from an unrelated CA, made once
// per test program.
inline const fs::path& tls_material() {
  static TempDir dir;
  static const bool made = [] {
    auto run = process::run_capture({"/usr/bin/python3", {fake_relay_script("make_certs.py").string(),
                                                          dir.path().string()}, {}, {}});
    return run.ok() && run->exit.success();
  }();
  EXPECT_TRUE(made);
  return dir.path();
}

// A Python test service started as `command`, which prints the ports it
// listens on as one JSON object on its first line of standard output; it is
// killed when this ends. `what` names it in the errors of a failed start.
class PortedService {
 public:
  PortedService(const process::Command& command, const std::string& what) {
    auto child = process::Child::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(child).value();
    auto ports = std::make_shared<std::promise<std::string>>();
    auto got = std::make_shared<bool>(false);
    waiter_ = std::thread([child = child_, ports, got] {
      child->wait([&](process::Stream stream, std::string_view line) {
        if (stream == process::Stream::out && !*got) {
          *got = true;
          ports->set_value(std::string(line));
        }
      });
      if (!*got) ports->set_value("");
    });
    auto future = ports->get_future();
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      stop();
      throw std::runtime_error(what + " did not start");
    }
    auto info = json::parse_strict(future.get());
    if (!info) {
      stop();
      throw std::runtime_error(what + " did not print its ports");
    }
    ports_ = std::move(info).value();
  }
  ~PortedService() { stop(); }
  PortedService(const PortedService&) = delete;
  PortedService& operator=(const PortedService&) = delete;

  int port(const char* name) const { return ports_[name].get<int>(); }

 private:
  void stop() {
    child_->kill();  // by its process id
    if (waiter_.joinable()) waiter_.join();
  }

  std::shared_ptr<process::Child> child_;
  std::thread waiter_;
  Json ports_;
};

class FakeRelay {
 public:
  // `cert` names the server certificate stem in the TLS material.
  explicit FakeRelay(const std::string& cert = "server") {
    const fs::path tls = tls_material();
    process::Command command{"/usr/bin/python3",
                             {fake_relay_script("fake_relay.py").string(), "--cert", (tls / (cert + ".pem")).string(),
                              "--key", (tls / (cert + ".key")).string(), "--state", state_.path().string(),
                              "--signing-tag", std::string(relay::kRequestSigningTag), "--key-id", "svc-test-1"},
                             {},
                             {}};
    service_ = std::make_unique<PortedService>(command, "the fake relay");
    api_port_ = service_->port("api");
    connect_port_ = service_->port("connect");
    control_port_ = service_->port("control");
    control_ = std::make_unique<httplib::Client>("127.0.0.1", control_port_);
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int api_port() const { return api_port_; }
  int connect_port() const { return connect_port_; }
  int control_port() const { return control_port_; }
  std::string api_origin() const { return "https://127.0.0.1:" + std::to_string(api_port_); }
  std::string connect_origin() const { return "https://127.0.0.1:" + std::to_string(connect_port_); }
  fs::path ca_file() const { return tls_material() / "ca.pem"; }
  fs::path pin_file() const { return state_.path() / "trust-v1.json"; }

  Json order(const std::string& path, const Json& body) {
    auto answer = control_->Post(path, json::to_compact(body), "application/json");
    EXPECT_TRUE(answer && answer->status == 200) << path;
    return answer ? Json::parse(answer->body) : Json();
  }
  Json log() {
    auto answer = control_->Get("/log");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? Json::parse(answer->body) : Json::array();
  }
  void reset() { order("/reset", Json::object()); }
  void register_device(const std::string& device_id, const std::string& signing_public_key,
                       const std::string& role = "agent") {
    order("/devices", {{"deviceId", device_id}, {"signingPublicKey", signing_public_key}, {"role", role},
                       {"tenantId", "tenant-1"}, {"repositoryId", "repo-1"}, {"platform", "macos"},
                       {"encryptionPublicKey", base64url::encode(std::string(32, '\x07'))}});
  }
  // Any registration record: deviceId, signingPublicKey, role, tenantId,
  // repositoryId, platform, encryptionPublicKey, credentialExpiresAt.
  void add_device(const Json& record) { order("/devices", record); }
  void set_presence(const std::string& device_id, const Json& presence) {
    order("/presence", {{"deviceId", device_id}, {"presence", presence}});
  }
  // The relay's clock, Unix seconds.
  void set_clock(std::int64_t now) { order("/clock", {{"now", now}}); }
  // A service document ("directory", "compatibility", "releases"): missing
  // (404), another status, members replaced, or signed by a foreign key.
  void document(const std::string& name, Json change) {
    change["name"] = name;
    order("/document", change);
  }
  // Changes to the next enrolment answer: {"device": {...}, "credential":
  // {...}, "requestSignatureSchema": text, "flipSignature": true}.
  void enroll_fault(const Json& fault) { order("/enroll-fault", fault); }
  // The tenant and repository the next enrolment binds.
  void binding(const std::string& tenant_id, const std::string& repository_id) {
    order("/binding", {{"tenantId", tenant_id}, {"repositoryId", repository_id}});
  }
  // A rendezvous event as the relay would hand it out, queued or not.
  void enqueue(const Json& event) { order("/enqueue", event); }
  Json make_event(const Json& event) { return order("/event", event); }
  // Pending objects and commits, receipts, rejections and acknowledgements.
  Json receive_state() {
    auto answer = control_->Get("/receive-state");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? Json::parse(answer->body) : Json::object();
  }
  Json queue() {
    auto answer = control_->Get("/queue");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? Json::parse(answer->body) : Json::array();
  }

  // Answers for one endpoint, used in order before its built-in behaviour.
  void script(const std::string& origin, const std::string& method, const std::string& path, const Json& answers) {
    order("/script", {{"origin", origin}, {"method", method}, {"path", path}, {"answers", answers}});
  }

 private:
  TempDir state_;
  // Before the control client, so that the client is closed first.
  std::unique_ptr<PortedService> service_;
  int api_port_ = 0;
  int connect_port_ = 0;
  int control_port_ = 0;
  std::unique_ptr<httplib::Client> control_;
};

}  // namespace vyr::test_support
