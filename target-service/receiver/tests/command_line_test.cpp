// vyr-target as a child process: the dispatch, the option grammar and the
// refusals that come before any identity or relay request is needed.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "target_program.hpp"
#include "vyr/client/config.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/json.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::receiver {
namespace {

using namespace vyr::receiver::testing;
using test_support::write_file;

const std::string kUsageFailure =
    "VYR Target: Usage: vyr-target enroll --repository PATH [--trust PATH] | status | invite-agent | run-once | "
    "run | verify [--commit ID] | restore --destination PATH [--commit ID]\n";

// A trust pin with a real key under `key_id`.
void write_pin(const fs::path& path, const std::string& key_id) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto key = relay::SigningKey::from_seed(seed);
  ASSERT_TRUE(key.ok());
  json::Json pin = {{"schema", "vyr.service-trust.v1"},
                    {"algorithm", "Ed25519"},
                    {"keyId", key_id},
                    {"publicKey", base64url::encode(std::string(key->public_key().begin(), key->public_key().end()))}};
  write_file(path, json::to_file_form(pin), 0644);
}

// An enrolment in `state` of a repository at `repository`, pinned to svc-1;
// its origins lead nowhere, so a command that sent a request would fail
// with a service error instead of the expected sentence.
void write_enrolment(const fs::path& state, const fs::path& repository) {
  client::TargetConfig c;
  c.schema = "vyr.target-config.v1";
  c.device_id = "dev_" + std::string(24, 'a');
  c.tenant_id = "tenant-1";
  c.repository_id = "repo_0123456789";
  c.signing_public_key = "c2lnbmluZw";
  c.encryption_public_key = "ZW5jcnlwdGlvbg";
  c.api_origin = "https://127.0.0.1:1";
  c.connect_origin = "https://127.0.0.1:1";
  c.service_key_id = "svc-1";
  c.repository_path = repository;
  c.enrolled_at = "2026-03-01T12:00:00+00:00";
  ASSERT_TRUE(client::config::save_atomic(state / "config.json", c).ok());
}

TEST(TargetCommandLine, DispatchAndOptionGrammar) {
  TargetHome home;
  const std::string missing = "VYR Target: VYR command option is missing a value\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, "", kUsageFailure},
      {{"Status"}, 1, "", kUsageFailure},
      {{"runonce"}, 1, "", kUsageFailure},
      {{"\xff"}, 1, "", kUsageFailure},
      {{"version", "--state", "--api"}, 0, "VYR Target 0.4.12-beta.1\n", ""},
      {{"enroll", "--repository"}, 1, "", missing},
      {{"enroll", "--trust", "/nowhere/trust-v1.json"}, 1, "",
       "VYR Target: VYR target enrollment requires --repository PATH\n"},
      // The destination is found first, then the bare --state fails.
      {{"restore", "--destination", "/tmp/x", "--state"}, 1, "", missing},
      {{"restore", "--state", "/tmp/x"}, 1, "", "VYR Target: VYR restore requires --destination PATH\n"},
      // --state=DIR is no match, so --trust is sought on its own and found
      // as the last argument.
      {{"status", "--state=/tmp", "--trust"}, 1, "", missing},
  };
  for (const Case& c : cases) {
    const Ran ran = home.run(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(ran.status, c.status) << name;
    EXPECT_EQ(ran.out, c.out) << name;
    EXPECT_EQ(ran.err, c.err) << name;
  }
}

TEST(TargetCommandLine, EnrolmentRefusedBeforeThePromptWhenOneExists) {
  const std::string refused = "VYR Target: This Mac already has an VYR target enrollment\n";
  {
    TargetHome home;
    write_file(home.dir / "other" / "config.json", "{}");
    const Ran ran = home.run({"enroll", "--repository", (home.dir / "repo").string(), "--state",
                              (home.dir / "other").string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, refused);
  }
  {
    // The identity is one per user: an enrolment in the default folder is
    // live even when --state names another.
    TargetHome home;
    write_file(home.default_state() / "config.json", "{}");
    const Ran ran = home.run({"enroll", "--repository", (home.dir / "repo").string(), "--state",
                              (home.dir / "other").string()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, refused);
    EXPECT_FALSE(fs::exists(home.dir / "other"));
    EXPECT_FALSE(fs::exists(home.dir / "repo"));
  }
}

TEST(TargetCommandLine, LocalRefusalsNeedNoRelay) {
  TargetHome home;
  const fs::path state = home.dir / "state";
  const fs::path repo = home.dir / "repo";
  ASSERT_TRUE(repository::TargetRepository::open(repo).ok());
  write_enrolment(state, repo);
  write_pin(home.dir / "pin-1.json", "svc-1");
  write_pin(home.dir / "pin-2.json", "svc-2");
  const std::string pin1 = (home.dir / "pin-1.json").string();
  const std::string commit = "--commit";
  const std::string some_commit(64, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"pin of another key", {"verify", "--state", state.string(), "--trust", (home.dir / "pin-2.json").string()},
       "VYR Target: The installed VYR trust pin does not match target enrollment\n"},
      {"no recovery point", {"verify", "--state", state.string(), "--trust", pin1},
       "VYR Target: VYR target has no remote recovery points\n"},
      {"commit not UTF-8", {"verify", "--state", state.string(), "--trust", pin1, "--commit", "a\xff"},
       "VYR Target: VYR commit identifier is invalid\n"},
      {"restore into the repository's objects",
       {"restore", "--state", state.string(), "--trust", pin1, "--commit", some_commit, "--destination",
        (repo / "objects" / "new").string()},
       "VYR Target: remote restore path is unsafe\n"},
      {"restore over the repository",
       {"restore", "--state", state.string(), "--trust", pin1, "--commit", some_commit, "--destination",
        repo.string()},
       "VYR Target: remote restore path is unsafe\n"},
      {"restore into a folder holding it",
       {"restore", "--state", state.string(), "--trust", pin1, "--commit", some_commit, "--destination",
        home.dir.path().string()},
       "VYR Target: remote restore path is unsafe\n"},
  };
  for (const Case& c : cases) {
    const Ran ran = home.run(c.args);
    EXPECT_EQ(ran.status, 1) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
    EXPECT_EQ(ran.err, c.err) << c.name;
  }
  EXPECT_FALSE(fs::exists(repo / "objects" / "new"));

  // A repository folder that is gone (an unmounted drive) is not made anew.
  fs::remove_all(repo);
  const Ran gone = home.run({"verify", "--state", state.string(), "--trust", pin1});
  EXPECT_EQ(gone.err, "VYR Target: remote repository I/O failed\n");
  EXPECT_FALSE(fs::exists(repo));
}

TEST(TargetCommandLine, StateFolderWithoutHome) {
  TargetHome home;
  home.unset = {"HOME", "XDG_DATA_HOME"};
  // The password database still names a home: the default folder lies
  // there, and nothing is created by a failed status.
  const Ran ran = home.run({"status", "--trust", (home.dir / "pin.json").string()});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.err.starts_with("VYR Target: ")) << ran.err;
  // With --state the given folder is used.
  const Ran given = home.run({"status", "--state", (home.dir / "state").string()});
  EXPECT_EQ(given.status, 1);
  EXPECT_EQ(given.err, "VYR Target: VYR target storage operation failed\n");
}

}  // namespace
}  // namespace vyr::receiver
