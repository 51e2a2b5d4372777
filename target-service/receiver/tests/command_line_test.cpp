// vyr-target as a child process: the dispatch, the option grammar and the
// refusals that come before any identity or relay request is needed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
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

// The invitation typed at a terminal (a tmux pane): the line is taken at
// Return with the terminal still open, and nothing past it is read, so the
// shell after the program reads the rest. The origins lead nowhere: a line
// that is taken fails at the first request.
TEST(TargetCommandLine, InvitationTypedAtATerminal) {
  TargetHome home;
  write_pin(home.dir / "pin.json", "svc-1");
  std::string socket;  // a server of its own per case
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socket, "-f", "/dev/null"});
    return process::run_capture({"/usr/bin/tmux", args, {}, {}});
  };
  auto quote = [](const std::string& text) { return "'" + text + "'"; };
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // each typed, then Return
    std::string err;
    std::string rest;  // what the shell reads after the program
  };
  const std::string invitation = "inv_terminal_" + std::string(35, 't');
  const Case cases[] = {
      {"one line", {invitation}, "VYR Target: VYR service request failed: ", ""},
      {"inner space", {"inv_terminal " + std::string(35, 't')}, "VYR Target: VYR target invitation is invalid", ""},
      {"two lines", {"inv_terminal", std::string(35, 't')}, "VYR Target: VYR target enrollment input is invalid",
       std::string(35, 't')},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = home.dir / ("state-" + std::to_string(++n));
    socket = "vyr-test-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    std::string program = "/usr/bin/env HOME=" + quote(home.home().string()) +
                          " XDG_DATA_HOME=" + quote(home.data().string()) + " " +
                          quote(target_program().string()) + " enroll --repository " +
                          quote((home.dir / "repo").string()) + " --state " + quote(state.string()) +
                          " --trust " + quote((home.dir / "pin.json").string()) +
                          " --api https://127.0.0.1:1 --connect https://127.0.0.1:1";
    const std::string script = program + "; echo \"status=$?\"; read -r rest; echo \"rest=$rest.\"; sleep 60";
    auto started = tmux({"new-session", "-d", "-x", "250", "-y", "20", "/bin/sh", "-c", script});
    ASSERT_TRUE(started.ok() && started->exit.success()) << (started.ok() ? started->err : started.error());
    // The session's server ends with this case, whatever the case's outcome.
    struct Ender {
      decltype(tmux)& run;
      ~Ender() { (void)run({"kill-server"}); }
    } ender{tmux};
    auto pane = [&] {
      auto captured = tmux({"capture-pane", "-p", "-J"});
      return captured.ok() ? captured->out : std::string();
    };
    // Typed only once the prompt is up, one line at a time.
    auto wait_for = [&](const std::string& text) {
      for (int i = 0; i < 1000 && pane().find(text) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return pane().find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for("Paste the one-time VYR target invitation, then press Return:"));
    for (const std::string& line : c.keys) {
      ASSERT_TRUE(tmux({"send-keys", "-l", line}).ok());
      ASSERT_TRUE(tmux({"send-keys", "Enter"}).ok());
    }
    if (c.keys.size() == 1) {
      // The program ended on the line alone; the shell waits for its own.
      ASSERT_TRUE(wait_for("status=1"));
      ASSERT_TRUE(tmux({"send-keys", "Enter"}).ok());
    }
    ASSERT_TRUE(wait_for("rest="));
    const std::string text = pane();
    EXPECT_NE(text.find(c.err), std::string::npos) << text;
    EXPECT_NE(text.find("status=1"), std::string::npos) << text;
    EXPECT_NE(text.find("rest=" + c.rest + "."), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(state / "config.json"));
  }
}

}  // namespace
}  // namespace vyr::receiver
