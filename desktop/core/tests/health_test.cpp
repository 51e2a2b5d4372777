// Destination health, the 3-2-1 readiness, verification coverage and the
// security status: tables over a scripted probe, and the real file system
// where its facts matter (two devices, file modes, the architecture).
#include "vyr/core/health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "test_support.hpp"
#include "vyr/platform/folders.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

// Paths it knows answer with their device and space; others cannot be read.
class ScriptedProbe final : public VolumeProbe {
 public:
  std::map<std::string, std::uint64_t> devices;
  std::map<std::string, Space> spaces;
  std::optional<Space> space(const std::string& p) const override {
    auto it = spaces.find(p);
    return it == spaces.end() ? std::nullopt : std::optional<Space>(it->second);
  }
  std::optional<std::uint64_t> device(const std::string& p) const override {
    auto it = devices.find(p);
    return it == devices.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
  }
  std::optional<mode_t> permissions(const std::string&) const override { return std::nullopt; }
};

DestinationHealth entry(const std::string& role, const std::string& path) { return {role, path, 0, 0, false, false}; }

TEST(RecoveryReadiness, EveryBranchOfTheLadder) {
  ScriptedProbe probe;
  probe.devices = {{"/src", 1}, {"/src2", 2}, {"/same", 1}, {"/other", 2}};
  const std::vector<DestinationHealth> none;
  const auto primary_same = std::vector<DestinationHealth>{entry("Primary", "/same")};
  const auto primary_other = std::vector<DestinationHealth>{entry("Primary", "/other")};
  const auto both_same = std::vector<DestinationHealth>{entry("Primary", "/same"), entry("Second copy", "/same")};
  const auto both_mixed = std::vector<DestinationHealth>{entry("Primary", "/same"), entry("Second copy", "/other")};
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::vector<DestinationHealth> destinations;
    bool offsite;
    RecoveryReadiness expected;
  };
  const std::vector<Case> cases = {
      {"3+ copies, 2+ media, offsite", {"/src"}, primary_same, true, {3, 2, 1, 100, "3-2-1 achieved"}},
      {"3+ copies, 2+ media", {"/src"}, both_mixed, false, {3, 2, 0, 70, "Offsite copy needed"}},
      {"3+ copies, 1 medium, offsite", {"/src"}, both_same, true, {4, 2, 1, 100, "3-2-1 achieved"}},
      {"3+ copies, 1 medium", {"/src"}, both_same, false, {3, 1, 0, 40, "Second medium needed"}},
      {"2 copies, 2 media, offsite", {"/src"}, none, true, {2, 2, 1, 60, "Second medium needed"}},
      {"2 copies, 2 media", {"/src"}, primary_other, false, {2, 2, 0, 30, "Additional copies needed"}},
      {"2 copies, 1 medium", {"/src"}, primary_same, false, {2, 1, 0, 0, "Additional copies needed"}},
      {"no folders, offsite", {}, none, true, {0, 1, 1, 30, "Additional copies needed"}},
      {"no folders, one drive", {}, primary_same, false, {0, 1, 0, 0, "Additional copies needed"}},
      {"two folders on two drives count as media", {"/src", "/src2"}, none, false,
       {1, 2, 0, 30, "Additional copies needed"}},
      {"unreadable paths add no medium", {"/gone"}, {entry("Primary", "/gone2")}, false,
       {2, 0, 0, 0, "Additional copies needed"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calculate_recovery_readiness(c.sources, c.destinations, c.offsite, probe), c.expected) << c.name;
  }
  // The 3-plus-copies-one-medium-offsite cell of the table (70) needs one
  // medium counted with the offsite one: only unreadable folders give that.
  EXPECT_EQ(calculate_recovery_readiness({"/gone"}, {entry("Primary", "/gone2")}, true, probe),
            (RecoveryReadiness{3, 1, 1, 70, "Offsite copy needed"}));
}

TEST(RecoveryReadiness, TwoRealDevices) {
  // /dev/shm is a memory file system of its own; the temporary folder lies
  // elsewhere. stat (not our code) says which devices they are.
  test_support::TempDir tmp;
  const std::string shm = "/dev/shm";
  ASSERT_NE(test_support::run_command("stat -c %d " + shm), test_support::run_command("stat -c %d " + tmp.path().string()));
  const auto primary = destination_health("Primary", shm, {tmp.path().string()});
  EXPECT_FALSE(primary.same_volume_as_source);
  EXPECT_GT(primary.total_bytes, 0u);
  const auto r = calculate_recovery_readiness({tmp.path().string()}, {primary}, false);
  EXPECT_EQ(r, (RecoveryReadiness{2, 2, 0, 30, "Additional copies needed"}));
  const auto same = destination_health("Primary", (tmp / "repo").string(), {"/dev/shm", tmp.path().string()});
  EXPECT_FALSE(same.same_volume_as_source);  // the repository folder does not exist yet
  fs::create_directories(tmp / "repo");
  EXPECT_TRUE(destination_health("Primary", (tmp / "repo").string(), {"/dev/shm", tmp.path().string()})
                  .same_volume_as_source);
}

TEST(DestinationHealth, SpaceAndPlacement) {
  ScriptedProbe probe;
  probe.devices = {{"/d", 7}, {"/a", 1}, {"/b", 7}};
  struct Case {
    std::uint64_t total, available;
    bool low;
  };
  for (const Case& c : {Case{1000, 99, true}, Case{1000, 100, false}, Case{1000, 1000, false}, Case{0, 0, false}}) {
    probe.spaces["/d"] = {c.total, c.available};
    const auto h = destination_health("Second copy", "/d", {"/a", "/missing", "/b"}, probe);
    EXPECT_EQ(h, (DestinationHealth{"Second copy", "/d", c.total, c.available, c.low, true})) << c.available;
  }
  const auto unreadable = destination_health("Primary", "/x\xff", {"/a"}, probe);
  EXPECT_EQ(unreadable, (DestinationHealth{"Primary", "/x\xEF\xBF\xBD", 0, 0, false, false}));
  EXPECT_EQ(compact_form(unreadable),
            "{\"role\":\"Primary\",\"path\":\"/x\xEF\xBF\xBD\",\"totalBytes\":0,\"availableBytes\":0,"
            "\"lowSpace\":false,\"sameVolumeAsSource\":false}");
}

SnapshotRecord point(const std::string& id, const std::string& source) { return {id, source, "", "", 0, 0, 0, ""}; }

TEST(VerificationCoverage, Cases) {
  // Newest first.
  const std::vector<SnapshotRecord> list = {point("a2", "/a"), point("b1", "/b"), point("a1", "/a")};
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::optional<VerificationRecord> record;
    bool covered;
  };
  auto rec = [](std::string id, std::vector<std::string> ids, std::uint64_t errors = 0) {
    return VerificationRecord{std::move(id), std::move(ids), "t", 1, 1, errors};
  };
  const std::vector<Case> cases = {
      {"both newest listed", {"/a", "/b"}, rec("a2", {"a2", "b1"}), true},
      {"an older point of a", {"/a", "/b"}, rec("a2", {"a1", "b1"}), false},
      {"errors found", {"/a", "/b"}, rec("a2", {"a2", "b1"}, 1), false},
      {"no record", {"/a"}, std::nullopt, false},
      {"no folders", {}, rec("a2", {"a2"}), false},
      {"a folder without a point", {"/a", "/c"}, rec("a2", {"a2"}), false},
      {"no ids, one folder, its newest", {"/a"}, rec("a2", {}), true},
      {"no ids, one folder, an older one", {"/a"}, rec("a1", {}), false},
      {"no ids, two folders", {"/a", "/b"}, rec("a2", {}), false},
      {"exact text only", {"/a/"}, rec("a2", {"a2"}), false},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.sources = c.sources;
    config.last_verification = c.record;
    EXPECT_EQ(verification_covers_sources(config, list), c.covered) << c.name;
  }
}

class SecurityStatusTest : public testing::CoreTest {};

TEST_F(SecurityStatusTest, FileModesTheEngineItemAndTheBuild) {
  platform::MemorySecretStore store;
  DesktopServices services;
  services.secret_store = &store;
  fs::create_directories(dir_ / "data");
  AppState state(AppPaths::under(dir_ / "data", dir_ / "cache"), {}, testing::stand_in_engine(),
                 time::system_clock(), keyring_, services);
  AppConfig config;

  // Missing files, no repository.
  SecurityStatus s = security_status(state, config);
  EXPECT_FALSE(s.local_state_private);
  EXPECT_FALSE(s.repository_config_private);
  EXPECT_FALSE(s.credentials_in_keychain);
  EXPECT_EQ(s.full_disk_access, "Review required for protected folders outside normal user access");
  EXPECT_FALSE(s.signed_build);
  EXPECT_FALSE(s.notarized_build);
  EXPECT_FALSE(s.updater_enabled);
  EXPECT_EQ(s.release_channel, "public-beta");
  std::string machine = test_support::run_command("uname -m");
  while (!machine.empty() && machine.back() == '\n') machine.pop_back();
  EXPECT_EQ(s.runtime_architecture, machine);

  test_support::write_file(state.state_file_path, "{}", 0600);
  test_support::write_file(state.engine_config_path, "{}", 0644);
  s = security_status(state, config);
  EXPECT_EQ(test_support::run_command("stat -c %a " + state.state_file_path.string()), "600\n");
  EXPECT_TRUE(s.local_state_private);
  EXPECT_FALSE(s.repository_config_private);
  ::chmod(state.engine_config_path.c_str(), 0600);
  EXPECT_TRUE(security_status(state, config).repository_config_private);

  // The engine's passphrase item, named as the engine names it: the config
  // file's name, "-", the first 8 bytes of SHA-256 of the --config-file text
  // (hashed here by openssl, not our code); the login name as the account.
  const std::string path = state.engine_config_path.string();
  const std::string digest =
      test_support::run_command("printf '%s' '" + path + "' | openssl dgst -sha256 -r | cut -c1-16");
  const std::string service = "repository.config-" + digest.substr(0, 16);
  EXPECT_EQ(engine_passphrase_service(state.engine_config_path), service);
  const auto account = platform::login_name();
  ASSERT_TRUE(account.has_value());
  const std::vector<std::uint8_t> secret = {'p', 'w'};
  ASSERT_TRUE(store.add(service, *account, secret).ok());
  EXPECT_FALSE(security_status(state, config).credentials_in_keychain);  // no repository configured
  config.repository_path = dir_.string();
  EXPECT_TRUE(security_status(state, config).credentials_in_keychain);
  ASSERT_TRUE(store.remove(service, *account).ok());
  ASSERT_TRUE(store.add(service, "someone-else", secret).ok());
  EXPECT_FALSE(security_status(state, config).credentials_in_keychain);
}

TEST_F(SecurityStatusTest, WritersInDeclaredAndSortedOrder) {
  const SecurityStatus s{true, false, true, "Review", true, false, true, "public-beta", "x86_64"};
  EXPECT_EQ(compact_form(s),
            "{\"localStatePrivate\":true,\"repositoryConfigPrivate\":false,\"credentialsInKeychain\":true,"
            "\"fullDiskAccess\":\"Review\",\"signedBuild\":true,\"notarizedBuild\":false,\"updaterEnabled\":true,"
            "\"releaseChannel\":\"public-beta\",\"runtimeArchitecture\":\"x86_64\"}");
  EXPECT_EQ(json::to_compact(value_form(s)),
            "{\"credentialsInKeychain\":true,\"fullDiskAccess\":\"Review\",\"localStatePrivate\":true,"
            "\"notarizedBuild\":false,\"releaseChannel\":\"public-beta\",\"repositoryConfigPrivate\":false,"
            "\"runtimeArchitecture\":\"x86_64\",\"signedBuild\":true,\"updaterEnabled\":true}");
  EXPECT_EQ(compact_form(RecoveryReadiness{3, 2, 1, 100, "3-2-1 achieved"}),
            "{\"copies\":3,\"distinctMedia\":2,\"offsiteCopies\":1,\"score\":100,\"label\":\"3-2-1 achieved\"}");
}

}  // namespace
}  // namespace vyr::core
