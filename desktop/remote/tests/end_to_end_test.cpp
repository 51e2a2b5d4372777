// The desktop's half of the receiver's whole life: the real vyr-target,
// with its identity in a real Secret Service (this binary runs in a private
// D-Bus session), enrols and receives a point that the fake agent sealed
// with the agent-side writer and uploaded; the desktop then lists, browses,
// verifies and restores that point with the same keyring and evidence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include "../../../target-service/client/tests/exchange_suite.hpp"
#include "../../../target-service/receiver/tests/target_program.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/remote/recovery_points.hpp"
#include "vyr/state/evidence.hpp"
#include "vyr/test_support/fake_relay.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using json::Json;
using receiver::testing::Ran;
using receiver::testing::TargetHome;

constexpr const char* kAgent = "dev_agent_desktop_e2e_00001";
constexpr const char* kRepositoryId = "repo_desktop_e2e_01";
constexpr const char* kCommit = "cmt_desktop_e2e_00000000000000001";

// "<type> <mode> <path>" of every entry below `root`, as find prints them.
std::string tree_listing(const fs::path& root) {
  return test_support::run_command("cd '" + root.string() +
                                   "' && find . -mindepth 1 -printf '%y %m %P\\n' | LC_ALL=C sort");
}
std::string same_bytes(const fs::path& a, const fs::path& b) {
  return test_support::run_command("diff -r --no-dereference '" + a.string() + "' '" + b.string() + "' && echo same");
}

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.binding("tenant-e2e", kRepositoryId);
    client::TargetSecretStore(keyring_).clear();
    home_.env = {{"VYR_TARGET_CA_FILE", relay_.ca_file().string()}};
    // The desktop finds the evidence where the receiver writes it.
    env_.set("XDG_DATA_HOME", home_.data().string());
  }
  void TearDown() override { client::TargetSecretStore(keyring_).clear(); }

  std::vector<std::string> with_state(std::vector<std::string> args) const {
    args.insert(args.end(), {"--state", state().string(), "--trust", relay_.pin_file().string()});
    return args;
  }
  fs::path state() const { return home_.dir / "state"; }
  fs::path repository() const { return home_.dir / "repository"; }
  fs::path work() const { return home_.dir / "work"; }

  int agent(const std::vector<std::string>& args, const std::string& input) {
    int code = -1;
    client::testing::run_agent(args, input, &code);
    return code;
  }

  // The agent's source tree, with modes of its own.
  fs::path make_source() {
    const fs::path source = work() / "source";
    fs::create_directories(source / "docs/inner");
    test_support::write_file(source / "docs/a.txt", "alpha\n", 0640);
    test_support::write_file(source / "docs/inner/b.bin", std::string(300'000, 'b') + "end", 0600);
    test_support::write_file(source / "docs/empty", "", 0644);
    test_support::write_file(source / "readme", "read me\n", 0755);
    ::chmod((source / "docs/inner").c_str(), 0750);
    return source;
  }

  test_support::FakeRelay relay_;
  platform::KeyringSecretStore keyring_;
  TargetHome home_;
  test_support::ScopedEnv env_;
};

TEST_F(DesktopEndToEnd, TheReceiversPointThroughTheDesktop) {
  const Ran enrolled = home_.run_with_input(
      with_state({"enroll", "--repository", repository().string(), "--api", relay_.api_origin(), "--connect",
                  relay_.connect_origin()}),
      "inv_desktop_end_to_end_" + std::string(25, 'q') + "\n");
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  auto config = client::config::load(state() / "config.json");
  ASSERT_TRUE(config.ok()) << config.error().message();

  // The agent seals its source with the enrolled secret and uploads it; it
  // commits once the target holds every object.
  const client::TargetSecretStore secrets(keyring_);
  auto secret = secrets.repository();
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  fs::create_directories(work());
  test_support::write_file(work() / "secret", std::string(secret->view()));
  const fs::path source = make_source();
  auto sealed = process::run_capture({receiver::testing::target_program().parent_path() / "vyr-agent-writer",
                                      {"point", "--secret-file", (work() / "secret").string(), "--source",
                                       source.string(), "--repository", (work() / "sealed").string()},
                                      {},
                                      {}});
  ASSERT_TRUE(sealed.ok() && sealed->exit.success()) << (sealed.ok() ? sealed->err : sealed.error());
  const std::string listing = sealed->out;
  ASSERT_EQ(agent({"upload", std::to_string(relay_.control_port()), (work() / "sealed/objects").string(),
                   kRepositoryId, kAgent, config->device_id},
                  listing),
            0);
  for (int cycle = 0; cycle < 4 && relay_.receive_state()["acks"].empty(); ++cycle) {
    const Ran once = home_.run(with_state({"run-once"}));
    ASSERT_EQ(once.status, 0) << once.err;
    agent({"commit", std::to_string(relay_.control_port()), kCommit, kRepositoryId, kAgent, config->device_id},
          listing);
  }
  ASSERT_EQ(relay_.receive_state()["acks"].size(), 1u);
  auto evidence = state::evidence::load(*state::evidence::default_path());
  ASSERT_TRUE(evidence.ok() && evidence->size() == 1u);
  EXPECT_EQ((*evidence)[0].ack_status, "acknowledged");

  // The desktop, in this process, with the same keyring and evidence.
  const fs::path config_path = state() / "config.json";
  auto listed = list_remote_snapshots(config_path, secrets);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].commit_id, kCommit);
  EXPECT_EQ((*listed)[0].files, 4u);
  EXPECT_EQ((*listed)[0].directories, 2u);

  auto top = list_remote_snapshot_entries(config_path, secrets, kCommit, "");
  ASSERT_TRUE(top.ok()) << top.error();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].name, "docs");
  EXPECT_EQ((*top)[1].name, "readme");
  auto docs = list_remote_snapshot_entries(config_path, secrets, kCommit, "docs");
  ASSERT_TRUE(docs.ok()) << docs.error();
  std::vector<std::string> names;
  for (const auto& e : *docs) names.push_back(e.relative_path + ":" + e.kind);
  EXPECT_EQ(names, (std::vector<std::string>{"docs/inner:directory", "docs/a.txt:file", "docs/empty:file"}));

  // The counts are the writer's: its files and their bytes.
  auto verified = verify_remote_snapshot(config_path, secrets, std::nullopt);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(verified->snapshot_ids, std::vector<std::string>{kCommit});
  EXPECT_EQ(verified->files_checked, 4u);
  EXPECT_EQ(verified->bytes_checked, 6u + 300'003u + 8u);
  EXPECT_EQ(verified->error_count, 0u);

  // The whole restore takes the point of the receiver's acknowledged
  // evidence; its folder is named by the local time, as date names it.
  test_support::ScopedEnv tz;
  tz.set("TZ", "Asia/Kathmandu");
  ::tzset();
  const std::int64_t instant = 1'767'225'600 + 7 * 3600 + 5 * 60 + 3;
  const time::FixedClock clock(time::to_time_point(time::Instant(instant, 0)));
  const fs::path destination = work() / "restores";
  fs::create_directories(destination);
  auto whole = restore_remote_snapshot(config_path, secrets, std::nullopt, destination.string(), clock);
  ASSERT_TRUE(whole.ok()) << whole.error();
  const std::string date = test_support::run_command("TZ=Asia/Kathmandu date -d @" + std::to_string(instant) +
                                                     " +'%Y-%m-%d %H-%M-%S'");
  EXPECT_EQ(fs::path(*whole), destination / ("VYR Remote Restore " + date.substr(0, date.size() - 1)));
  EXPECT_EQ(tree_listing(*whole), tree_listing(source));
  EXPECT_EQ(same_bytes(*whole, source), "same\n");

  auto entry = restore_remote_snapshot_entry(config_path, secrets, kCommit, "docs/inner", (work()).string(), clock);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(tree_listing(fs::path(*entry) / "docs"), "d 750 inner\nf 600 inner/b.bin\n");
  EXPECT_EQ(same_bytes(fs::path(*entry) / "docs/inner", source / "docs/inner"), "same\n");
  tz.unset("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vyr::remote
