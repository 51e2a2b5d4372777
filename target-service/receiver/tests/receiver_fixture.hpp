#pragma once
// A receiver enrolled against the fake relay with its identity in a real
// Secret Service (the test binary runs in a private D-Bus session): its
// home, state and repository folders, points sealed by the agent-side
// writer and handed to the relay, and the program run as an administrator
// or as the service manager starts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../client/tests/agent_upload.hpp"
#include "target_program.hpp"
#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/test_support/fake_relay.hpp"

namespace vyr::receiver::testing {

using json::Json;

inline constexpr const char* kAgent = "dev_agent_0123456789abcdef";
inline constexpr const char* kRepositoryId = "repo_e2e_000001";

class ReceiverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.binding("tenant-e2e", kRepositoryId);
    client::TargetSecretStore(keyring_).clear();
    home_.env = {{"VYR_TARGET_CA_FILE", relay_.ca_file().string()}};
  }
  void TearDown() override { client::TargetSecretStore(keyring_).clear(); }

  std::vector<std::string> with_state(std::vector<std::string> args) const {
    args.insert(args.end(), {"--state", state().string(), "--trust", relay_.pin_file().string()});
    return args;
  }
  fs::path state() const { return home_.dir / "state"; }
  fs::path repository() const { return home_.dir / "repository"; }

  Ran enroll(const std::string& input) {
    return home_.run_with_input(with_state({"enroll", "--repository", repository().string(), "--api",
                                            relay_.api_origin(), "--connect", relay_.connect_origin()}),
                                input);
  }

  // An enrolment from a piped invitation; its configuration.
  client::TargetConfig enrolled() {
    const Ran ran = enroll("inv_end_to_end_" + std::string(33, 'q') + "\n");
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto config = client::config::load(state() / "config.json");
    EXPECT_TRUE(config.ok());
    return config.ok() ? *config : client::TargetConfig{};
  }

  // vyr-target as launchd starts it, its output gathered on a thread;
  // `each`, when given, also sees every line as it comes.
  struct Running {
    std::shared_ptr<process::Child> child;
    std::future<std::pair<process::Exit, std::string>> done;  // the exit and standard output
  };
  Running start(const std::vector<std::string>& args, process::LineHandler each = {}) const {
    std::vector<std::string> argv;
    for (const auto& [k, v] : home_.env) argv.push_back(k + "=" + v);
    argv.push_back("HOME=" + home_.home().string());
    argv.push_back("XDG_DATA_HOME=" + home_.data().string());
    argv.push_back(target_program().string());
    for (const auto& a : with_state(args)) argv.push_back(a);
    auto child = process::Child::spawn({"/usr/bin/env", argv, {}, {}});
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return {};
    auto held = std::move(child).value();
    auto done = std::async(std::launch::async, [held, each = std::move(each)] {
      std::string out;
      auto exit = held->wait([&](process::Stream stream, std::string_view line) {
        if (stream == process::Stream::out) out.append(line);
        if (each) each(stream, line);
      });
      return std::make_pair(exit, out);
    });
    return {held, std::move(done)};
  }

  // Waits until the relay has logged a request for `path` after its first
  // `seen` entries (at most 60 s).
  bool requested(const std::string& path, std::size_t seen) {
    for (int i = 0; i < 3000; ++i) {
      const Json log = relay_.log();
      for (std::size_t k = seen; k < log.size(); ++k) {
        if (log[k]["path"] == path) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Every file in the repository under a final name: objects as
  // <64 hex>.vyrobj, commits as <id>.json, the root's lock files; staging
  // empty. The objects' count.
  std::size_t final_objects_only() const {
    std::size_t objects = 0;
    for (const auto& e : fs::recursive_directory_iterator(repository())) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const std::string folder = fs::relative(e.path(), repository()).begin()->string();
      if (folder == "objects") {
        EXPECT_EQ(name.size(), 64u + 7u) << e.path();
        EXPECT_TRUE(name.ends_with(".vyrobj") && name.find_first_not_of("0123456789abcdef") == 64) << e.path();
        ++objects;
      } else if (folder == "commits") {
        EXPECT_TRUE(name.starts_with("cmt_") && name.ends_with(".json") && name.find('.') == name.size() - 5)
            << e.path();
      } else if (!(e.path().parent_path() == repository() && name.starts_with(".") && name.ends_with(".lock"))) {
        ADD_FAILURE() << "unexpected file " << e.path();
      }
    }
    EXPECT_TRUE(fs::is_empty(repository() / "staging"));
    return objects;
  }

  // A point sealed with the enrolled repository secret, handed to the relay
  // as the agent uploads it; `flip` damages one chunk on the way.
  // `big` adds a file of that many bytes that do not compress.
  std::string upload_point(const client::TargetConfig& config, int n, bool flip = false, int extra_files = 0,
                           std::size_t big = 0, std::size_t chunk_size = 0) {
    auto secret = client::TargetSecretStore(keyring_).repository();
    EXPECT_TRUE(secret.ok());
    std::array<std::uint8_t, 32> root{};
    std::copy(secret->bytes().begin(), secret->bytes().end(), root.begin());
    auto keys = agent_writer::derive_keys(root);
    agent_writer::PointSpec spec;
    spec.snapshot_id = "snap-" + std::to_string(n);
    spec.entries = {{"docs", true, "", 0755, 0},
                    {"docs/a.txt", false, "alpha " + std::to_string(n), 0644, 0},
                    {"docs/empty", false, "", 0644, 0},
                    {"readme", false, std::string(5000, 'r') + std::to_string(n), 0644, 0}};
    for (int i = 0; i < extra_files; ++i) spec.entries.push_back({"extra-" + std::to_string(i), false, "x", 0644, 0});
    if (big > 0) {
      // A fixed sequence (no seed to print): the same bytes every run.
      std::string bytes(big, '\0');
      std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(n);
      for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      spec.entries.push_back({"big", false, bytes, 0644, 0});
    }
    if (chunk_size > 0) spec.chunk_size = chunk_size;
    auto point = agent_writer::build_recovery_point(keys, spec);
    char commit[40];
    std::snprintf(commit, sizeof commit, "cmt_point_%04d_abcdefghijklmnop", n);
    client::testing::upload_recovery_point(relay_, config, kAgent, point, commit, flip);
    return commit;
  }

  test_support::FakeRelay relay_;
  platform::KeyringSecretStore keyring_;
  TargetHome home_;
};

}  // namespace vyr::receiver::testing
