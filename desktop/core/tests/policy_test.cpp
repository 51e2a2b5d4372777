// Exclusions, retention presets and set_policy.
#include <gtest/gtest.h>

#include <future>

#include "protection_support.hpp"
#include "vyr/core/policy.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using testing::Step;
using testing::Words;
using Texts = std::vector<std::string>;

// A row with a cleaned list must be accepted with exactly that list, order included. A row with
// std::nullopt must be refused with exactly its sentence.
TEST(ValidateExclusions, Table) {
  const std::string p160(160, 'x');
  const std::string p161(161, 'x');
  Texts fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("p" + std::to_string(i));
  Texts sixty_to_fifty = fifty;
  // A leading space and a trailing tab turn p0 to p9 into repeats that differ until trimmed. The
  // 60 entries pass because the limit of 50 applies to what is left after trimming and removing
  // repeats.
  for (int i = 0; i < 10; ++i) sixty_to_fifty.push_back(" p" + std::to_string(i) + "\t");
  Texts fifty_one = fifty;
  fifty_one.push_back("p50");
  // This list breaks two rules at once: 51 distinct patterns, and a last one with an inner line
  // feed. Its row expects the too_long sentence, so a bad pattern wins over the count even when it
  // comes after the limit is passed.
  Texts invalid_after_many = fifty_one;
  invalid_after_many.push_back("a\nb");

  const std::string too_long = "An exclusion pattern is too long or is not valid.";
  const std::string too_many = "Use no more than 50 exclusion patterns.";
  struct Case {
    const char* name;
    Texts input;
    std::optional<Texts> cleaned;
    std::string sentence;
  };
  // Trimming comes before the line break check, which is why "a\n" is cleaned to "a" while "a\nb"
  // is refused.
  const std::vector<Case> cases = {
      {"trim, repeats and empties collapse", {"  *.tmp ", "*.tmp", "", "   "}, Texts{"*.tmp"}, ""},
      {"first occurrence keeps its place", {"b", "a", " b"}, Texts{"b", "a"}, ""},
      {"Unicode white space trimmed", {"\u00a0cache/\u3000"}, Texts{"cache/"}, ""},
      {"inner spaces kept", {"My Cache"}, Texts{"My Cache"}, ""},
      {"empty list", {}, Texts{}, ""},
      {"160 bytes pass", {p160}, Texts{p160}, ""},
      {"161 bytes fail, even last", {"a", p161}, std::nullopt, too_long},
      {"line feed", {"a\nb"}, std::nullopt, too_long},
      {"carriage return", {"a\rb"}, std::nullopt, too_long},
      {"trailing line break is trimmed away", {"a\n"}, Texts{"a"}, ""},
      {"sixty collapse to fifty", sixty_to_fifty, fifty, ""},
      {"fifty-one fail", fifty_one, std::nullopt, too_many},
      {"invalid after too many is invalid", invalid_after_many, std::nullopt, too_long},
  };
  for (const auto& c : cases) {
    auto r = validate_exclusions(c.input);
    if (c.cleaned) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.cleaned) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.sentence) << c.name;
    }
  }
  // A pattern of 80 two-byte characters is 160 bytes; one more is too long.
  std::string two_byte;
  for (int i = 0; i < 80; ++i) two_byte += "\u00e9";
  EXPECT_TRUE(validate_exclusions({two_byte}).ok());
  // This is 81 characters but 161 bytes, so a limit that counted characters would pass the line
  // above and this one alike.
  EXPECT_FALSE(validate_exclusions({two_byte + "x"}).ok());
}

TEST(RetentionPreset, Table) {
  // The numbers are positional: latest, hourly, daily, weekly, monthly, annual. For space-saver
  // that means 3 latest, 0 hourly, 7 daily, 4 weekly, 3 monthly and 0 annual.
  EXPECT_EQ(*retention_preset("space-saver"), (RetentionPolicy{"space-saver", 3, 0, 7, 4, 3, 0}));
  EXPECT_EQ(*retention_preset("balanced"), (RetentionPolicy{"balanced", 10, 24, 14, 8, 12, 3}));
  EXPECT_EQ(*retention_preset("archive"), (RetentionPolicy{"archive", 20, 48, 30, 12, 24, 7}));
  // The defaults must stay equal to the balanced preset, so a change to either needs the same
  // change in the other.
  EXPECT_EQ(*retention_preset("balanced"), RetentionPolicy::defaults());
  // Preset names match exactly: no case folding, no trimming, and no fallback for an empty name.
  for (const char* other : {"Balanced", " balanced", "", "custom"}) {
    auto r = retention_preset(other);
    ASSERT_FALSE(r.ok()) << other;
    EXPECT_EQ(r.error(), "Choose a supported retention policy.");
  }
  EXPECT_EQ(default_exclusions(), (Texts{".DS_Store", ".Spotlight-V100", ".Trashes", ".fseventsd"}));
}

TEST(PolicyTarget, Table) {
  // What snapshot/source.go ParseSourceInfo reads back decides: the first
  // "@" and the first ":" split "user@host:path" when "@" comes first.
  const std::string refused = "Vyr cannot name /d/x to the backup engine unambiguously, so its exclusions and "
                              "retention cannot be applied.";
  struct Case {
    std::optional<EngineIdentity> names;
    std::string folder;
    std::string target;  // or the refusal, with /d/x replaced by the folder
  };
  const EngineIdentity plain{"ann", "desk"};
  // In "ann@desk:/d/x@y:z" the first "@" and the first ":" both come before the folder, so signs
  // inside the folder do no harm. A user "ann@work" would be split into user "ann" and host
  // "work@desk", and a host "desk:1" would end at "desk", so those rows fall back to the folder
  // alone. The folder must then read as a plain path: "/d/a:b" does, but "/d/x@y:z" would read as
  // user "/d/x" on host "y".
  const std::vector<Case> cases = {
      {plain, "/d/x", "ann@desk:/d/x"},
      {plain, "/d/a@b", "ann@desk:/d/a@b"},
      {plain, "/d/a:b", "ann@desk:/d/a:b"},
      {plain, "/d/x@y:z", "ann@desk:/d/x@y:z"},
      {plain, "/d/mail@", "ann@desk:/d/mail@"},
      {EngineIdentity{"ann", "desk@home"}, "/d/x", "ann@desk@home:/d/x"},  // host "desk@home" reads back
      // Names the full form would misread: the folder alone, read as a path
      // under the same names, where the engine reads it so.
      {EngineIdentity{"ann@work", "desk"}, "/d/x", "/d/x"},
      {EngineIdentity{"ann:1", "desk"}, "/d/a:b", "/d/a:b"},
      {EngineIdentity{"ann", "desk:1"}, "/d/x:y@z", "/d/x:y@z"},
      {std::nullopt, "/d/x", "/d/x"},
      {std::nullopt, "/d/a@b", refused},
      {std::nullopt, "/d/x@y:z", refused},
      {EngineIdentity{"ann@work", "desk:1"}, "/d/mail@", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto got = policy_target(c.folder, c.names);
    // The refused text only marks the row. The expected sentence is rebuilt with the row's own
    // folder, so "/d/a@b" must appear in its error in place of "/d/x".
    if (c.target == refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), "Vyr cannot name " + c.folder +
                                 " to the backup engine unambiguously, so its exclusions and retention cannot be "
                                 "applied.");
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.target);
    }
  }
}

class SetPolicyTest : public testing::ProtectionTest {
 protected:
  AppConfig with_repository(Texts sources) {
    AppConfig c;
    c.repository_path = folder("drive/Vyr Repository");
    c.sources = std::move(sources);
    return c;
  }
  // These words fit just the archive preset with the exclusions "*.tmp" and "node_modules/", in
  // that order. A test with another preset or other patterns needs its own list.
  static Words full_words(const std::string& folder) {
    return {"policy",          "set",           folder,           "--ignore-cache-dirs=true",
            "--keep-latest=20", "--keep-hourly=48", "--keep-daily=30", "--keep-weekly=12",
            "--keep-monthly=24", "--keep-annual=7", "--add-ignore=*.tmp", "--add-ignore=node_modules/"};
  }
};

TEST_F(SetPolicyTest, AppliesToEveryFolderThenSaves) {
  const std::string a = folder("home/A");
  const std::string b = folder("home/B");
  auto state = make_state(with_repository({a, b}));
  // One step per engine run: two folders, each with a clearing run and a setting run.
  script({{}, {}, {}, {}});
  // " *.tmp" trims to the same text as the last entry, so three inputs become two --add-ignore
  // words and two saved exclusions.
  auto r = set_policy(*state, "archive", {" *.tmp", "node_modules/", "*.tmp"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, *retention_preset("archive"));
  // Comparing the compact text pins the key names and their order, which comparing parsed values
  // would not.
  EXPECT_EQ(json::to_compact(to_json(*r)),
            R"({"preset":"archive","keepLatest":20,"keepHourly":48,"keepDaily":30,"keepWeekly":12,)"
            R"("keepMonthly":24,"keepAnnual":7})");
  // The clearing run must come before the setting run for each folder: the other way round it
  // would wipe the patterns just added, and without it patterns from an earlier policy could
  // remain.
  EXPECT_EQ(engine_words(*state), (std::vector<Words>{{"policy", "set", a, "--clear-ignore"}, full_words(a),
                                                       {"policy", "set", b, "--clear-ignore"}, full_words(b)}));
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.retention, *r);
  EXPECT_EQ(saved.exclusions, (Texts{"*.tmp", "node_modules/"}));
}

TEST_F(SetPolicyTest, ChecksInOrderAndWithoutEngineWhenNothingToApply) {
  auto state = make_state(with_repository({folder("home/A")}));
  // Both arguments are bad here, so the preset's sentence shows that the preset is checked before
  // the exclusions.
  auto r = set_policy(*state, "custom", {std::string(200, 'x')});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Choose a supported retention policy.");
  r = set_policy(*state, "balanced", {std::string(200, 'x')});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "An exclusion pattern is too long or is not valid.");
  EXPECT_FALSE(fs::exists(state->state_file_path));

  AppConfig no_repository;
  no_repository.sources = {folder("home/A")};
  // One configuration has a folder but no repository, the other a repository but no folders.
  // Neither gives the engine anything to do, yet the policy must still be saved.
  for (AppConfig config : {no_repository, with_repository({})}) {
    auto s = make_state(config);
    auto saved = set_policy(*s, "space-saver", {"a"});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(on_disk(*s).retention.preset, "space-saver");
    EXPECT_EQ(on_disk(*s).exclusions, Texts{"a"});
  }
  // The count covers the whole test, so the two refused calls, whose state had both a repository
  // and a folder, did not reach the engine either.
  EXPECT_EQ(logged_count(), 0u);
}

TEST_F(SetPolicyTest, EngineFailureOnTheSecondFolderSavesNothing) {
  const Texts folders = {folder("home/A"), folder("home/B"), folder("home/C")};
  AppConfig config = with_repository(folders);
  auto state = make_state(config);
  // The third run is the clearing run of folder B. It exits with 1, and its error text comes back
  // without the final line feed, behind "Backup engine: ".
  script({{}, {}, {1, "", "policy locked\n"}});
  auto r = set_policy(*state, "archive", {"*.tmp"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Backup engine: policy locked");
  EXPECT_EQ(logged_count(), 3u);  // A twice, B's first run; C untouched
  // Folder A's runs had already succeeded, but saving waits until every folder has succeeded, so
  // memory and disk both keep the old settings.
  EXPECT_EQ(read_config(*state)->retention, RetentionPolicy::defaults());
  EXPECT_EQ(read_config(*state)->exclusions, default_exclusions());
  EXPECT_FALSE(fs::exists(state->state_file_path));
}

// The policy is stored on a fresh copy: a folder added while the engine ran
// is kept, in memory and on disk.
TEST_F(SetPolicyTest, KeepsAFolderAddedWhileTheEngineRuns) {
  const std::string a = folder("home/A");
  const std::string b = folder("home/B");
  auto state = make_state(with_repository({a}));
  script({{}, {0, "", "", 1500}});
  // The lambda uses state by reference. A future from std::async waits for its task when
  // destroyed, and this one is destroyed before state, so an early return from a failed ASSERT
  // cannot leave the task with a dead state.
  auto running = std::async(std::launch::async, [&] { return set_policy(*state, "archive", {"*.tmp"}); });
  // Waiting for the second run places add_source inside the slow step, after set_policy has begun
  // its engine work.
  wait_for_engine_run(*state, 2);
  auto added = add_source(*state, b);
  ASSERT_TRUE(added.ok()) << added.error();
  // A zero wait only polls. A timeout proves that set_policy was still running when add_source
  // returned; without that overlap the checks below would prove nothing.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // Had set_policy saved the configuration it read at the start, sources would hold just folder A.
  for (const AppConfig& c : {on_disk(*state), *read_config(*state)}) {
    EXPECT_EQ(c.sources, (Texts{a, b}));
    EXPECT_EQ(c.retention.preset, "archive");
    EXPECT_EQ(c.exclusions, Texts{"*.tmp"});
  }
}

}  // namespace
}  // namespace vyr::core
