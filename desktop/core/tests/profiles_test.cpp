// The business profile's name rules and the QA-to-production move: what is
// archived, with which modes (as stat, not our code, reads them), and what
// is put back when the move cannot finish.
#include "vyr/core/profiles.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "protection_support.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/state_file.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T10:00:00.042+00:00
const time::TimePoint kNow = time::from_unix_millis(1772359200042);

class ProfilesTest : public testing::ProtectionTest {
 protected:
  // The configuration goes into memory only; state.json does not exist until something saves it,
  // and several tests rely on that. The state refers to the fixture's login_ by address, so it
  // must not outlive the fixture.
  std::unique_ptr<AppState> state_for(AppConfig config) {
    fs::create_directories(dir_ / "data");
    DesktopServices services;
    services.launch_at_login = &login_;
    return std::make_unique<AppState>(AppPaths::under(dir_ / "data", dir_ / "cache"), std::move(config),
                                      testing::stand_in_engine(), clock_, keyring_, services);
  }
  // stat prints the mode in octal with a line feed, such as "600\n", and the line feed is removed
  // so that results compare directly. The path sits in single quotes, so it must not contain one
  // itself.
  static std::string mode(const fs::path& p) {
    std::string m = test_support::run_command("stat -c %a '" + p.string() + "'");
    if (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }
  // A QA profile with something in every member.
  AppConfig qa() {
    // Values that differ from the defaults let the production test tell a member that was reset
    // from one that was carried over. A new AppConfig member needs a value here too, or that test
    // cannot notice what happens to it.
    AppConfig c;
    c.profile_kind = "qa";
    c.repository_path = folder("drive/repo");
    c.sources = {folder("home/A")};
    c.exclusions = {"*.iso"};
    c.retention = RetentionPolicy{"space-saver", 3, 0, 7, 4, 3, 0};
    c.secondary_repository_path = folder("second");
    c.last_replication = ReplicationRecord{"t", "completed", "m"};
    c.cloud_replica = CloudReplicaConfig{"s3", "e", "", "b", "", "t", std::nullopt};
    c.business = BusinessProfile{"mac-1", "Acme", "local-5"};
    c.last_verification = VerificationRecord{"a", {"a"}, "t", 1, 1, 0};
    c.schedule.enabled = true;
    c.activity = {JobRecord{"job-1", "manual", "completed", "t", "u", "m"}};
    return c;
  }

  // Archive names and policy revisions come from this clock, so the tests can expect exact text,
  // and time moves only when a test advances it.
  time::FixedClock clock_{kNow};
  platform::RecordingLaunchAtLogin login_;
};

TEST_F(ProfilesTest, OrganizationNameRules) {
  const std::string eighty(80, 'x');
  std::string sixty_letters;
  // Sixty letters make 120 bytes and still pass, so the limit of 80 counts characters. Exclusion
  // patterns, by contrast, are limited in bytes.
  for (int i = 0; i < 60; ++i) sixty_letters += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string given;
    std::optional<std::string> stored;  // none: refused
  };
  // The padded row is longer than 80 characters until it is trimmed, so trimming must come before
  // the length check. Line breaks are refused only inside the name, and the double space in "Acme
  // Corp" is kept as given.
  const std::vector<Case> cases = {
      {eighty, eighty},
      {eighty + "x", std::nullopt},
      {sixty_letters, sixty_letters},
      {" \n\t" + eighty + "\r\n \xE2\x80\x83", eighty},  // ASCII and Unicode white space trimmed
      {"Acme\nCorp", std::nullopt},
      {"Acme\rCorp", std::nullopt},
      {"  Acme  Corp ", "Acme  Corp"},
  };
  const std::string refused = "Use an organization name of 80 characters or fewer.";
  for (const auto& c : cases) {
    // An accepted row leaves a state.json behind, which would make the check for a missing file
    // fail in a later refused row. The removal must come before state_for, which creates the
    // folder again.
    fs::remove_all(dir_ / "data");
    auto state = state_for({});
    auto profile = set_business_profile(*state, c.given);
    if (!c.stored) {
      EXPECT_EQ(profile.error(), refused) << c.given;
      EXPECT_FALSE(fs::exists(state->state_file_path));
      continue;
    }
    ASSERT_TRUE(profile.ok()) << c.given;
    EXPECT_EQ(profile->organization_name, c.stored);
    // The revision is the clock in whole seconds: 1772359200042 milliseconds give 1772359200, and
    // the 42 are dropped.
    EXPECT_EQ(profile->policy_revision, "local-1772359200");
    EXPECT_EQ(on_disk(*state).business, *profile);
  }
}

TEST_F(ProfilesTest, BlankNameClearsAndEveryCallRevises) {
  AppConfig c;
  c.business = BusinessProfile{"mac-1", "Acme", "local-1"};
  auto state = state_for(c);
  // White space alone trims to nothing, which is stored as no name instead of being refused. The
  // device id has to survive this.
  auto first = set_business_profile(*state, " \t ");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->organization_name, std::nullopt);
  EXPECT_EQ(first->device_id, "mac-1");
  // A cleared name is written as null; the key itself stays in the output.
  EXPECT_EQ(compact_form(*first), "{\"deviceId\":\"mac-1\",\"organizationName\":null,\"policyRevision\":\"local-1772359200\"}");
  EXPECT_EQ(set_business_profile(*state, "Acme")->policy_revision, "local-1772359200");  // same second
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(set_business_profile(*state, "Acme")->policy_revision, "local-1772359201");
}

TEST_F(ProfilesTest, ProductionArchivesTheQaProfile) {
  const AppConfig before = qa();
  auto state = state_for(before);
  // The mode 0644 is wider than the 600 expected in the archive, so the later check shows that the
  // move sets the mode and does not just carry it over.
  test_support::write_file(state->engine_config_path, "{\"storage\":{}}", 0644);
  ASSERT_TRUE(save_config_path(state->state_file_path, before).ok());

  auto answer = start_production_profile(*state);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "QA evidence archived. Production protection is ready for setup.");

  // The folder name is the clock in UTC as date, time and three digits of milliseconds:
  // 10:00:00.042 becomes 100000-042.
  const fs::path archive = dir_ / "data" / "profiles" / "qa-20260301-100000-042";
  ASSERT_TRUE(fs::is_directory(archive));
  EXPECT_EQ(mode(archive), "700");
  EXPECT_EQ(mode(archive / "state.json"), "600");
  EXPECT_EQ(mode(archive / "repository.config"), "600");
  EXPECT_EQ(test_support::read_file(archive / "repository.config"), "{\"storage\":{}}");
  // The connection is moved, not copied, so the production profile starts without one.
  EXPECT_FALSE(fs::exists(state->engine_config_path));
  auto archived = load_config(archive / "state.json");
  ASSERT_TRUE(archived.ok());
  EXPECT_EQ(*archived, before);

  // Starting from a default AppConfig means every member not set here must have been reset, among
  // them the repository, sources, replicas, schedule, last verification and activity.
  AppConfig expected;
  expected.profile_kind = "production";
  expected.exclusions = before.exclusions;
  expected.retention = before.retention;
  expected.business = before.business;
  EXPECT_EQ(*read_config(*state), expected);
  EXPECT_EQ(on_disk(*state), expected);
  EXPECT_EQ(login_.enabled(), false);
  EXPECT_EQ(archived_profile_count(*state), 1u);

  // One way only: a second call archives nothing.
  clock_.advance(std::chrono::seconds(5));
  // The clock has moved on, so a second archive would get a name of its own. The unchanged count
  // therefore comes from the refusal and not from a name clash.
  EXPECT_EQ(start_production_profile(*state).error(), "Production protection is already active.");
  EXPECT_EQ(archived_profile_count(*state), 1u);
}

TEST_F(ProfilesTest, WithoutARepositoryOnlyTheStateIsArchived) {
  auto state = state_for({});
  ASSERT_TRUE(start_production_profile(*state).ok());
  const fs::path archive = dir_ / "data" / "profiles" / "qa-20260301-100000-042";
  // No state.json was ever saved in this test, so the archived one must come from the
  // configuration in memory.
  EXPECT_TRUE(fs::exists(archive / "state.json"));
  EXPECT_FALSE(fs::exists(archive / "repository.config"));
}

TEST_F(ProfilesTest, SaveFailureAfterTheMovePutsTheConnectionBack) {
  const AppConfig before = qa();
  auto state = state_for(before);
  test_support::write_file(state->engine_config_path, "connection", 0600);
  // A folder where state.json should be: the live save fails at its rename.
  fs::create_directories(state->state_file_path / "blocker");

  auto answer = start_production_profile(*state);
  ASSERT_FALSE(answer.ok());
  // rfind with position 0 tests for a prefix; the rest of the message holds the cause of the
  // failure and is left open. The same form is used for the archive folder error below.
  EXPECT_EQ(answer.error().rfind("Vyr could not finish saving its local state: ", 0), 0u) << answer.error();
  EXPECT_EQ(test_support::read_file(state->engine_config_path), "connection");
  const fs::path archive = dir_ / "data" / "profiles" / "qa-20260301-100000-042";
  // The connection must end up in one place: back at the live path and no longer in the archive.
  EXPECT_FALSE(fs::exists(archive / "repository.config"));
  EXPECT_TRUE(fs::exists(archive / "state.json"));  // the archive stays
  EXPECT_EQ(*read_config(*state), before);
  // Launch at login must not be touched before the live save succeeds, since this failure expects
  // no call at all.
  EXPECT_EQ(login_.calls(), 0);
}

TEST_F(ProfilesTest, RefusalsBeforeAnythingIsWritten) {
  auto busy = state_for(qa());
  **busy->active_job.lock() = JobRecord{"job-1", "manual", "running", "t", std::nullopt, "m"};
  // The refusal must come before the archive folder is made, which the missing profiles folder
  // confirms.
  EXPECT_EQ(start_production_profile(*busy).error(), "Wait for the active protection operation to finish.");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "profiles"));

  // The same archive name twice: the folder cannot be made.
  auto state = state_for({});
  fs::create_directories(dir_ / "data" / "profiles" / "qa-20260301-100000-042");
  EXPECT_EQ(start_production_profile(*state).error().rfind("Vyr could not create the QA profile archive: ", 0), 0u);

  // The order of the two breaks matters. With the job lock alone broken its own sentence appears;
  // once the configuration is broken as well, the local state sentence wins, so that one is
  // checked first.
  testing::break_mutex(state->active_job);
  EXPECT_EQ(start_production_profile(*state).error(), sentences::kJobStatusUnavailable);
  testing::break_mutex(state->app_config);
  EXPECT_EQ(start_production_profile(*state).error(), sentences::kLocalStateUnavailable);
  EXPECT_EQ(set_business_profile(*state, "Acme").error(), sentences::kLocalStateUnavailable);
}

TEST_F(ProfilesTest, ArchivedProfileCount) {
  auto state = state_for({});
  EXPECT_EQ(archived_profile_count(*state), 0u);  // no profiles folder
  const fs::path profiles = dir_ / "data" / "profiles";
  fs::create_directories(profiles / "qa-1");
  fs::create_directories(profiles / "any name");
  test_support::write_file(profiles / "stray", "x");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", profiles / "linked");
  fs::create_symlink(dir_ / "nowhere", profiles / "dangling");
  // The three are "qa-1", "any name" and "linked": names are not filtered, and a link to a folder
  // counts as a folder. The plain file and the dangling link are passed over without an error.
  EXPECT_EQ(archived_profile_count(*state), 3u);
}

}  // namespace
}  // namespace vyr::core
