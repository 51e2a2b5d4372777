/*
 * Builds a RemoteHost for each test whose files, secrets, clock and receiver belong to that test.
 * SetUp points the environment into dir_ before it fills host_, and a test that needs an enrolment
 * then calls enrol(). The tests keep the store, manager and clock that host_ shares, so a change
 * such as a new manager_->pid shows in the next read.
 */
#pragma once
// A desktop with its own data home, a resource folder holding the fake
// relay's trust pin, a receiver that prints version 1.2.3, a recording
// service manager, an in-memory secret store and the fake relay (one per
// suite, reset for each test).
#include <gtest/gtest.h>

#include <memory>

#include "vyr/test_support/fake_relay.hpp"
#include "fixtures.hpp"
#include "receiver_fixture.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/remote/paths.hpp"

namespace vyr::remote::testing {

inline constexpr const char* kTestRepositoryId = "repo_remote_000001";

class RemoteSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new test_support::FakeRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    // The relay outlives the test, so it is reset before the binding is registered anew.
    relay_->reset();
    relay_->binding("tenant-remote", kTestRepositoryId);
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string()).set("HOME", (dir_.path() / "home").string());
    // copy_file does not create folders, so the pin's parent has to exist first.
    fs::create_directories((dir_.path() / "Resources" / kTrustPinRelativePath).parent_path());
    fs::copy_file(relay_->pin_file(), dir_.path() / "Resources" / kTrustPinRelativePath);
    test_support::write_file(unit(), "[Service]\n");
    // Starts from the built-in host; what is not replaced below stays as the product has it.
    host_ = built_in_remote_host();
    host_.resources = std::make_shared<FixedResourceFolder>(dir_.path() / "Resources");
    host_.secret_store = store_;
    host_.installed_receiver = receiver_script(dir_.path(), "echo 'VYR Target 1.2.3'");
    host_.service_manager = manager_;
    host_.client_options.ca_file = relay_->ca_file();
    host_.clock = clock_;
    // A wait returns at once but moves the shared clock on, so time limits measured by it still
    // run out.
    host_.sleep = [this](std::chrono::milliseconds d) { clock_->advance(d); };
    manager_->pid = 4242;
  }

  fs::path unit() const { return dir_.path() / "package" / "app.vyr.target.service"; }
  RemoteTargetPaths paths() const { return remote_target_paths(host_).value(); }
  fs::path repository() const { return dir_.path() / "chosen" / "VYR Remote Target"; }

  // Enrols as the desktop would, without starting the receiver.
  void enrol() {
    auto pin = client::TargetClient::load_trust(relay_->pin_file());
    ASSERT_TRUE(pin.ok());
    auto made = client::TargetClient::create(relay_->api_origin(), relay_->connect_origin(), *pin,
                                             host_.client_options);
    ASSERT_TRUE(made.ok()) << made.error().message();
    // Secrets and config go to the same store and path that host_ uses, which is how a later read
    // finds this enrolment.
    auto enrolled = made->enroll("inv_remote_" + std::string(40, 'r'), repository(),
                                 client::TargetSecretStore(*store_), paths().config_path);
    ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  }

  static test_support::FakeRelay* relay_;
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  std::shared_ptr<platform::MemorySecretStore> store_ = std::make_shared<platform::MemorySecretStore>();
  // unit() reads dir_, so dir_ must stay declared above this member.
  std::shared_ptr<FakeServiceManager> manager_ = std::make_shared<FakeServiceManager>(unit());
  // Fixed at the moment the test is set up; it moves when the host sleeps or a test advances it.
  std::shared_ptr<time::FixedClock> clock_ = std::make_shared<time::FixedClock>(time::system_clock().now());
  RemoteHost host_;
};

inline test_support::FakeRelay* RemoteSuite::relay_ = nullptr;

}  // namespace vyr::remote::testing
