// The desktop's side of remote protection against the real receiver: the
// service manager is the stand-in of testing/systemctl, which really runs
// `vyr-target run` from the unit file, against the fake relay, with the
// identity in a real Secret Service (the binary runs in a private D-Bus
// session). Enrolment, the hand-over and its failing steps, receive now.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <thread>

#include "../../../target-service/client/tests/agent_upload.hpp"
#include "fixtures.hpp"
#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/constants.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/remote/enrollment.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/state/readiness.hpp"
#include "vyr/state/state_directory.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::remote {
namespace {

using namespace testing;
using json::Json;
using L = std::vector<std::string>;

constexpr const char* kAgent = "dev_agent_0123456789abcdef";
constexpr const char* kRepositoryId = "repo_handover_0001";
// The manager's argument lists and the unit file path are both built from this name. It has to
// stand above kShowLoadState, kEnable and kRestart, which copy it during start-up in order of
// definition.
const std::string kUnit = "app.vyr.target.service";

// Without VYR_TEST_BIN_DIR the `vyr-target` binary is looked for in the working directory.
fs::path bin_dir() {
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  return fs::path(bin != nullptr ? bin : ".");
}

// Sets up one desktop host whose outside parts are local: relay, keyring, unit file and service
// manager. The desktop code under test and the receiver process it starts share the data folder,
// the keyring and the relay, so what one writes the other can read. Tests have to empty the call
// log with `calls()` or `steps()` before they compare the next batch.
class RealReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.binding("tenant-handover", kRepositoryId);
    // The keyring lives outside the temporary folder and outlasts a test, so an identity left by
    // an earlier one could still be found here.
    client::TargetSecretStore(*keyring_).clear();
    fs::create_directories(manager_state());
    env_.set("XDG_DATA_HOME", data().string())
        .set("HOME", (dir_.path() / "home").string())
        .set("VYR_FAKE_SYSTEMCTL_STATE", manager_state().string());
    // The pin sits at its fixed relative path below the resource folder given to the host, and the
    // unit's `--trust` names the same file, so desktop and receiver trust the same relay.
    const fs::path pin = dir_.path() / "Resources" / kTrustPinRelativePath;
    fs::create_directories(pin.parent_path());
    fs::copy_file(relay_.pin_file(), pin);
    // The unit as the package ships it, but with this test's folders.
    test_support::write_file(unit(), "[Unit]\nDescription=VYR target receiver\n\n[Service]\nExecStart=" +
                                         (bin_dir() / "vyr-target").string() + " run --trust " + pin.string() +
                                         "\nEnvironment=\"XDG_DATA_HOME=" + data().string() + "\" \"HOME=" +
                                         (dir_.path() / "home").string() + "\" \"VYR_TARGET_CA_FILE=" +
                                         relay_.ca_file().string() + "\"\n");
    host_ = built_in_remote_host();
    host_.api_origin = relay_.api_origin();
    host_.connect_origin = relay_.connect_origin();
    host_.resources = std::make_shared<FixedResourceFolder>(dir_.path() / "Resources");
    host_.secret_store = keyring_;
    host_.installed_receiver = bin_dir() / "vyr-target";
    host_.service_manager = std::make_shared<platform::CommandServiceManager>(platform::receiver_service_definition(
        state::config::receiver_identifier(), test_support::source_root() / "testing/systemctl/systemctl",
        unit().parent_path()));
    host_.client_options.ca_file = relay_.ca_file();
    fs::create_directories(dir_.path() / "chosen");
  }
  void TearDown() override {
    // The receiver has to be gone before the keyring is cleared and before the members, among them
    // the temporary folder and the relay, are destroyed.
    stop_receiver();
    client::TargetSecretStore(*keyring_).clear();
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path unit() const { return dir_.path() / "package" / kUnit; }
  fs::path manager_state() const { return dir_.path() / "systemctl"; }
  RemoteTargetPaths paths() const { return remote_target_paths(host_).value(); }

  // The manager's calls since the last look, each as its arguments.
  std::vector<L> calls() {
    std::vector<L> out;
    std::string log = test_support::read_file(manager_state() / "calls.log");
    std::size_t start = 0;
    for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = json::parse_strict(log.substr(start, end - start));
      out.push_back(line->get<L>());
    }
    fs::remove(manager_state() / "calls.log");
    return out;
  }
  // The calls without the polling of the process id.
  std::vector<L> steps() {
    std::vector<L> out;
    for (auto& c : calls()) {
      // How often the process id is polled depends on how fast the receiver starts, so those calls
      // would make an exact comparison unstable.
      if (c != L{"--user", "show", "-p", "MainPID", "--value", kUnit}) out.push_back(std::move(c));
    }
    return out;
  }
  void fail(const Json& verbs) { test_support::write_file(manager_state() / "fail.json", json::to_compact(verbs)); }

  std::uint32_t service_pid() const {
    const std::string text = test_support::read_file(manager_state() / "main.pid");
    return text.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(text));
  }
  void stop_receiver() {
    const std::uint32_t pid = service_pid();
    // The test for 0 must come first, since kill with pid 0 signals the caller's whole process
    // group.
    if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return;
    // Signal 0 delivers nothing and just tells whether the process still exists. 500 rounds of 20
    // ms bound the wait at about 10 s.
    for (int i = 0; i < 500 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // With the pid file gone, the call from TearDown returns at once when a test has already
    // stopped the receiver itself.
    fs::remove(manager_state() / "main.pid");
  }

  // A point sealed with the enrolled repository secret, handed to the relay
  // as an agent uploads it.
  std::string upload_point(const client::TargetConfig& config) {
    // The secret is read back from the keyring after enrolment and the point's keys are derived
    // from it, so the receiver can open the point with what enrolment stored.
    auto secret = client::TargetSecretStore(*keyring_).repository();
    EXPECT_TRUE(secret.ok());
    std::array<std::uint8_t, 32> root{};
    std::copy(secret->bytes().begin(), secret->bytes().end(), root.begin());
    agent_writer::PointSpec spec;
    spec.snapshot_id = "snap-desktop";
    spec.entries = {{"docs", true, "", 0755, 0}, {"docs/a.txt", false, "received by the desktop", 0644, 0}};
    auto point = agent_writer::build_recovery_point(agent_writer::derive_keys(root), spec);
    const std::string commit = "cmt_desktop_0001_abcdefghijklmnop";
    client::testing::upload_recovery_point(relay_, config, kAgent, point, commit);
    return commit;
  }

  test_support::FakeRelay relay_;
  std::shared_ptr<platform::KeyringSecretStore> keyring_ = std::make_shared<platform::KeyringSecretStore>();
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  RemoteHost host_;
};

const L kShowLoadState = {"--user", "show", "-p", "LoadState", "--value", kUnit};
const L kEnable = {"--user", "enable", kUnit};
const L kRestart = {"--user", "restart", kUnit};

// Follows one enrolment through its life: the first hand-over, a second activation, a refused
// second enrolment and a receive by the desktop. The later stages need the state left by the
// earlier ones, so their order matters.
TEST_F(RealReceiver, EnrolHandOverAndReceiveNow) {
  auto enrolled = enroll_remote_target(host_, "inv_desktop_" + std::string(40, 'd'), (dir_.path() / "chosen").string());
  ASSERT_TRUE(enrolled.ok()) << enrolled.error() << "\n" << test_support::read_file(manager_state() / "service.log");
  EXPECT_TRUE(enrolled->enrolled);
  EXPECT_TRUE(enrolled->receiver_ready) << enrolled->message;
  EXPECT_EQ(enrolled->target_version, std::string(client::kTargetVersion));
  EXPECT_EQ(enrolled->repository_id, kRepositoryId);
  EXPECT_EQ(enrolled->message, "Remote target receiver is running and connected to relay.vyr.example.");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "chosen" / "VYR Remote Target"));
  auto config = client::config::load(paths().config_path);
  ASSERT_TRUE(config.ok());
  const client::TargetSecretStore identity(*keyring_);
  EXPECT_TRUE(identity.signing().ok() && identity.encryption().ok() && identity.repository().ok());
  // Not loaded yet: linked and reloaded before it is enabled and restarted.
  EXPECT_EQ(steps(), (std::vector<L>{kShowLoadState, {"--user", "link", unit().string()}, {"--user", "daemon-reload"},
                                     kEnable, kRestart}));

  // Loaded: shown, enabled and restarted; a new process proves itself.
  const std::uint32_t first = service_pid();
  // The record of the first process is kept to compare with the second: pid and nonce must both
  // have changed, which shows that activation did not accept the old readiness file as proof.
  const auto before = state::readiness::load(paths().readiness_path());
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(activate_remote_target_launch_agent(host_, client::kTargetVersion, paths().readiness_path()).ok());
  EXPECT_EQ(steps(), (std::vector<L>{kShowLoadState, kEnable, kRestart}));
  const auto after = state::readiness::load(paths().readiness_path());
  ASSERT_TRUE(after.ok());
  EXPECT_NE(service_pid(), first);
  EXPECT_EQ(after->process_id, service_pid());
  EXPECT_NE(after->process_nonce, before->process_nonce);

  // A second enrolment is refused before the relay is asked.
  EXPECT_EQ(enroll_remote_target(host_, std::string(48, 'x'), (dir_.path() / "chosen").string()).error(),
            kAlreadyEnrolled);

  // Receive now, with the background receiver stopped so that only the
  // desktop receives: the point is published and readiness.json keeps its
  // bytes and its time.
  stop_receiver();
  // The bytes and the time are taken after the receiver has stopped, since a running one could
  // rewrite the file and be mistaken for the desktop.
  const std::string readiness_bytes = test_support::read_file(paths().readiness_path());
  struct stat before_st {};
  ASSERT_EQ(::stat(paths().readiness_path().c_str(), &before_st), 0);
  const std::string commit = upload_point(*config);
  auto agent_key = relay::SigningKey::from_seed(std::array<std::uint8_t, 32>{7});
  // The agent carries the tenant and repository of the enrolment; a record with another repository
  // makes the whole status read fail, as the next test shows.
  relay_.add_device({{"deviceId", kAgent},
                     {"signingPublicKey", base64url::encode(agent_key->public_key())},
                     {"role", "agent"},
                     {"tenantId", "tenant-handover"},
                     {"repositoryId", kRepositoryId},
                     {"platform", "macos"},
                     {"encryptionPublicKey", base64url::encode(std::string(32, '\x07'))}});
  auto received = sync_remote_target(host_);
  ASSERT_TRUE(received.ok()) << received.error();
  EXPECT_EQ(received->committed_recovery_points, 1u);
  EXPECT_EQ(received->latest_commit_id, commit);
  EXPECT_FALSE(received->receiver_ready);  // its process is gone
  EXPECT_GT(received->storage_bytes, 0u);
  // The agent's acknowledged verification of that point is attached.
  ASSERT_EQ(received->agents.size(), 1u);
  ASSERT_TRUE(received->agents[0].verification_evidence);
  EXPECT_EQ(received->agents[0].verification_evidence->commit_id, commit);
  EXPECT_EQ(received->agents[0].verification_evidence->ack_status, "acknowledged");
  EXPECT_EQ(received->protected_agents, 1u);
  struct stat after_st {};
  ASSERT_EQ(::stat(paths().readiness_path().c_str(), &after_st), 0);
  EXPECT_EQ(test_support::read_file(paths().readiness_path()), readiness_bytes);
  // Both parts of the time are compared, because a rewrite within the same second leaves tv_sec as
  // it was.
  EXPECT_EQ(after_st.st_mtim.tv_sec, before_st.st_mtim.tv_sec);
  EXPECT_EQ(after_st.st_mtim.tv_nsec, before_st.st_mtim.tv_nsec);
}

TEST_F(RealReceiver, AnEnrolmentWhoseStatusCannotBeReadAnswersEnrolled) {
  // One agent record of another repository fails the agent list, and with
  // it every status read, though the receiver itself works.
  relay_.add_device({{"deviceId", "dev_agent_foreign_000000000"},
                     {"signingPublicKey", "k"},
                     {"role", "agent"},
                     {"tenantId", "tenant-handover"},
                     {"repositoryId", "repo_other_0001"}});
  const std::string sentence = "VYR peer credential exceeds target authority";
  auto enrolled = enroll_remote_target(host_, "inv_desktop_" + std::string(40, 'u'), (dir_.path() / "chosen").string());
  ASSERT_TRUE(enrolled.ok()) << enrolled.error() << "\n" << test_support::read_file(manager_state() / "service.log");
  EXPECT_TRUE(enrolled->enrolled);
  EXPECT_FALSE(enrolled->online);
  EXPECT_FALSE(enrolled->receiver_ready);
  EXPECT_EQ(enrolled->message, std::string(kEnrolledStatusUnread) + sentence);
  EXPECT_EQ(enrolled->target_version, std::string(client::kTargetVersion));
  // Enrolment answers the resolved path, so the expected one goes through canonical in case the
  // temporary folder lies behind a link.
  EXPECT_EQ(enrolled->repository_path, (fs::canonical(dir_.path() / "chosen") / kRepositoryFolderName).string());
  // The status read keeps failing with that sentence until the record is
  // mended; the receiver keeps its fresh cycle meanwhile.
  auto status = read_remote_target_status(host_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), sentence);
  auto readiness = state::readiness::load(paths().readiness_path());
  ASSERT_TRUE(readiness.ok());
  EXPECT_EQ(readiness->process_id, service_pid());
}

TEST_F(RealReceiver, EachFailingStepHasItsSentence) {
  auto enrolled = enroll_remote_target(host_, "inv_desktop_" + std::string(40, 'f'), (dir_.path() / "chosen").string());
  ASSERT_TRUE(enrolled.ok()) << enrolled.error();
  // Drops the calls made by enrolment, so that the first case compares just its own.
  calls();
  // The expected steps end at the verb that fails. For `enable` that is the load state query and
  // enable, with no restart. `link` and `daemon-reload` are reached when the unit is not loaded,
  // which is why those two cases clear `loaded`.
  const struct {
    Json failing;
    bool loaded;
    const char* sentence;
    std::vector<L> steps;
  } cases[] = {
      {{{"link", 1}}, false, kReceiverNotLoaded, {kShowLoadState, {"--user", "link", unit().string()}}},
      {{{"daemon-reload", 1}}, false, kReceiverNotLoaded,
       {kShowLoadState, {"--user", "link", unit().string()}, {"--user", "daemon-reload"}}},
      {{{"enable", 1}}, true, kReceiverNotEnabled, {kShowLoadState, kEnable}},
      {{{"restart", 5}}, true, kReceiverNotRestarted, {kShowLoadState, kEnable, kRestart}},
  };
  for (const auto& c : cases) {
    if (!c.loaded) fs::remove(manager_state() / "loaded");
    fail(c.failing);
    auto activated = activate_remote_target_launch_agent(host_, client::kTargetVersion, paths().readiness_path());
    ASSERT_FALSE(activated.ok()) << c.failing.dump();
    EXPECT_EQ(activated.error(), c.sentence);
    EXPECT_EQ(steps(), c.steps) << c.failing.dump();
    fs::remove(manager_state() / "fail.json");
    test_support::write_file(manager_state() / "loaded", "");
  }

  // The unit file removed after enrolment: its sentence before any call;
  // still enrolled.
  fs::remove(unit());
  EXPECT_EQ(activate_remote_target_launch_agent(host_, client::kTargetVersion, paths().readiness_path()).error(),
            kReceiverMissing);
  // `calls()` is used instead of `steps()` so that even a poll of the process id would be noticed.
  EXPECT_TRUE(calls().empty());
  auto status = read_remote_target_status(host_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_TRUE(status->enrolled);
}

}  // namespace
}  // namespace vyr::remote
