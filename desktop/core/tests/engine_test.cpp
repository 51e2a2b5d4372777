// The engine runner against the stand-in engine, run as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/secret_mask.hpp"
#include "vyr/core/sentences.hpp"

namespace vyr::core {
namespace {

using testing::Step;
namespace fs = std::filesystem;

class EngineTest : public testing::CoreTest {};

TEST_F(EngineTest, ArgumentsEndWithTheCommonWords) {
  auto state = make_state();
  script({{0, "", "", 0}});
  auto out = run_kopia(*state, {"snapshot", "list", "--json"});
  ASSERT_TRUE(out.ok()) << out.error();
  auto calls = invocations();
  ASSERT_EQ(calls.size(), 1u);
  // On Linux the engine finds the passphrase it keeps only when each
  // command asks for the keyring.
  const std::vector<std::string> expected = {"snapshot",
                                             "list",
                                             "--json",
                                             "--config-file=" + state->engine_config_path.string(),
                                             "--disable-file-logging",
                                             "--no-progress",
                                             "--use-keyring"};
  EXPECT_EQ(calls[0]["args"].get<std::vector<std::string>>(), expected);
  EXPECT_TRUE(state->engine_child.empty());
}

TEST_F(EngineTest, ConfigPathIsWrittenAsText) {
  auto paths = AppPaths::under(dir_ / "d\xff" / "x", dir_);
  AppState state(paths, AppConfig{}, fs::path());
  EXPECT_EQ(common_kopia_args(state),
            (std::vector<std::string>{"--config-file=" + dir_.string() + "/d\uFFFD/x/kopia/repository.config",
                                      "--disable-file-logging", "--no-progress", "--use-keyring"}));
}

TEST_F(EngineTest, PassphraseAndFurtherEnvironment) {
  auto state = make_state();
  script({{}, {}, {}});
  ASSERT_TRUE(run_kopia(*state, {"repository", "create"}, std::string("correct horse battery")).ok());
  ASSERT_TRUE(run_kopia(*state, {"snapshot", "list"}).ok());
  ASSERT_TRUE(run_kopia_with_env(*state, {"repository", "sync-to", "s3"},
                                 {{"AWS_ACCESS_KEY_ID", "first"},
                                  {"AWS_SECRET_ACCESS_KEY", "secret"},
                                  {"AWS_ACCESS_KEY_ID", "later wins"}},
                                 std::nullopt)
                  .ok());
  auto calls = invocations();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["env"].value("KOPIA_PASSWORD", ""), "correct horse battery");
  EXPECT_FALSE(calls[1]["env"].contains("KOPIA_PASSWORD"));
  EXPECT_EQ(calls[2]["env"].value("AWS_ACCESS_KEY_ID", ""), "later wins");
  EXPECT_EQ(calls[2]["env"].value("AWS_SECRET_ACCESS_KEY", ""), "secret");

}

TEST_F(EngineTest, InheritedEngineVariablesNeverReachTheEngine) {
  // The names the engine reads (cli/app.go, cli/command_diff.go,
  // cli/command_snapshot_create.go, cli/command_restore.go,
  // cli/password_linux.go, cli/command_repository_connect.go and the log
  // flags of internal/logfile), plus one the engine may read later.
  const std::vector<std::string> inherited = {"KOPIA_PASSWORD",
                                              "KOPIA_PERSIST_CREDENTIALS_ON_CONNECT",
                                              "KOPIA_CONFIG_PATH",
                                              "KOPIA_CACHE_DIRECTORY",
                                              "KOPIA_LOG_DIR",
                                              "KOPIA_CONTENT_LOG_DIR",
                                              "KOPIA_LOG_DIR_MAX_FILES",
                                              "KOPIA_DIFF",
                                              "KOPIA_SNAPSHOT_FAIL_FAST",
                                              "KOPIA_RESTORE_CONSISTENT_ATTRIBUTES",
                                              "KOPIA_USE_KEYRING",
                                              "KOPIA_CHECK_FOR_UPDATES",
                                              "KOPIA_SOMETHING_NEW"};
  for (const auto& name : inherited) env_.set(name, "from the parent");
  auto state = make_state();
  script({{}, {}});
  ASSERT_TRUE(run_kopia(*state, {"snapshot", "list"}).ok());
  ASSERT_TRUE(run_kopia(*state, {"snapshot", "list"}, std::string("the passphrase")).ok());
  auto calls = invocations();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& name : inherited) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(calls[0]["env"].contains(name));
    if (name != "KOPIA_PASSWORD") EXPECT_FALSE(calls[1]["env"].contains(name));
  }
  EXPECT_EQ(calls[1]["env"].value("KOPIA_PASSWORD", ""), "the passphrase");
  EXPECT_EQ(::getenv("KOPIA_DIFF"), std::string("from the parent"));  // the parent keeps its own
}

TEST_F(EngineTest, StandardOutputGetsOneLineFeedPerLine) {
  auto state = make_state();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a\nb\n", "a\n\nb\n\n"},
      {"a\r\nlast", "a\r\n\nlast\n"},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back({0, c.first, "ignored on success\n", 0});
  script(steps);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto out = run_kopia(*state, {"x"});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, cases[i].second);
    EXPECT_TRUE(state->engine_child.empty());
  }
}

TEST_F(EngineTest, FailureSentences) {
  auto state = make_state();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"first\nsecond\n  \n", "Backup engine: second"},
      {"error: one\n padded \n", "Backup engine:  padded "},
      {"crlf line\r\n", "Backup engine: crlf line"},
      {"", "Backup engine: The backup engine did not complete the operation."},
      {" \n\t\r\n", "Backup engine: The backup engine did not complete the operation."},
      {"bad \xff\xfe bytes\n", "Backup engine: bad \uFFFD\uFFFD bytes"},
      {"cut \xe2\x82 short", "Backup engine: cut \uFFFD short"},
      {"real\n\u00a0\u2003\n", "Backup engine: real"},  // Unicode white space is blank
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back({1, "discarded output\n", c.first, 0});
  steps.push_back({2, "", "", 0});
  script(steps);
  for (const auto& [stderr_bytes, sentence] : cases) {
    SCOPED_TRACE(sentence);
    auto out = run_kopia(*state, {"snapshot", "list"});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), sentence);
    EXPECT_EQ(engine_error_sentence(stderr_bytes), sentence);
    EXPECT_TRUE(state->engine_child.empty());
  }
  EXPECT_FALSE(run_kopia(*state, {"x"}).ok());  // any non-zero status fails
}

TEST_F(EngineTest, CancelFlagDecidesOnlyFailures) {
  auto state = make_state();
  script({{1, "", "engine text\n", 0}, {0, "listed\n", "", 0}});
  state->cancel_requested.store(true);
  auto failed = run_kopia(*state, {"x"});
  EXPECT_EQ(failed.error(), sentences::kJobCancelled);
  auto succeeded = run_kopia(*state, {"x"});
  ASSERT_TRUE(succeeded.ok());
  EXPECT_EQ(*succeeded, "listed\n\n");
  EXPECT_TRUE(state->cancel_requested.load());  // the runner never changes it
}

TEST_F(EngineTest, StartFailures) {
  auto missing = make_state(AppConfig{}, dir_ / "no-such-kopia");
  EXPECT_EQ(run_kopia(*missing, {"x"}).error(), sentences::kEngineNotInstalled);
  auto unnamed = make_state(AppConfig{}, fs::path());
  EXPECT_EQ(run_kopia(*unnamed, {"x"}).error(), sentences::kEngineNotInstalled);

  const fs::path not_executable = dir_ / "kopia";
  testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  fs::permissions(not_executable, fs::perms(0644));
  auto broken = make_state(AppConfig{}, not_executable);
  EXPECT_EQ(run_kopia(*broken, {"x"}).error(), sentences::kEngineCouldNotStart);
  EXPECT_TRUE(broken->engine_child.empty());
}

// An engine that waits for input must see its end at once, not hold the
// operation lock forever.
TEST_F(EngineTest, StandardInputIsClosed) {
  const fs::path reader = dir_ / "reads-stdin";
  testing::write_file(reader, "#!/bin/sh\nread -r line\necho \"read status $?\"\n");
  fs::permissions(reader, fs::perms(0755));
  auto state = make_state(AppConfig{}, reader);
  auto out = run_kopia(*state, {"x"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "read status 1\n\n");
}

TEST_F(EngineTest, EngineStatus) {
  auto state = make_state();
  script({{0, "  0.23.1 build: fixture\n", "", 0}, {1, "0.23.1\n", "broken\n", 0}});
  EXPECT_EQ(engine_status(*state), (EngineStatus{true, "0.23.1 build: fixture", "Backup engine ready"}));
  EXPECT_EQ(engine_status(*state), (EngineStatus{false, "0.23.1", "Backup engine ready"}));
  auto calls = invocations();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], json::Json::parse(R"(["--version"])"));

  auto missing = make_state(AppConfig{}, dir_ / "absent");
  EXPECT_EQ(engine_status(*missing),
            (EngineStatus{false, std::nullopt, "The Vyr backup engine is not installed correctly."}));
}

// The engine may echo a secret it was given in any of the forms it writes
// strings in; the sentence shows none of them.
TEST_F(EngineTest, SecretsAreHiddenInEveryFormTheEngineEchoes) {
  struct Case {
    const char* name;
    std::string passphrase;
    std::string stderr_bytes;
    std::string sentence;
  };
  const std::string quoted = "pa\"ss\\phrase \u00a0tab\there";
  const std::vector<Case> cases = {
      {"plain", "plain passphrase", "invalid password plain passphrase\n",
       "Backup engine: invalid password [hidden]"},
      {"Go-quoted with escapes", quoted,
       "invalid password \"pa\\\"ss\\\\phrase \\u00a0tab\\there\"\n", "Backup engine: invalid password \"[hidden]\""},
      {"JSON-escaped", quoted, "{\"password\":\"pa\\\"ss\\\\phrase \u00a0tab\\there\"}\n",
       "Backup engine: {\"password\":\"[hidden]\"}"},
      {"JSON with HTML-safe escapes", "a<b>&c long enough", "\"a\\u003cb\\u003e\\u0026c long enough\" refused\n",
       "Backup engine: \"[hidden]\" refused"},
      {"trimmed as the engine keeps it", "  spaced passphrase \t", "bad password 'spaced passphrase'\n",
       "Backup engine: bad password '[hidden]'"},
      {"ending in a carriage return", "ends in return 12\r", "password: ends in return 12\r\n",
       "Backup engine: password: [hidden]"},
      {"line break: each line on its own", "first line\nsecond line", "password: first line\nsecond line\n",
       "Backup engine: [hidden]"},
      {"line break: quoted", "first line\nsecond line", "password \"first line\\nsecond line\" refused\n",
       "Backup engine: password \"[hidden]\" refused"},
  };
  std::vector<Step> steps;
  for (const auto& c : cases) steps.push_back({1, "", c.stderr_bytes, 0});
  script(steps);
  auto state = make_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run_kopia(*state, {"repository", "create"}, c.passphrase);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.sentence);
  }
  // The further environment's values too (the S3 credential).
  script({{1, "", "access denied for \"AKIA-ID\" with \"s3cr3t/key+\"\n", 0}});
  auto denied = run_kopia_with_env(*state, {"repository", "sync-to", "s3"},
                                   {{"AWS_ACCESS_KEY_ID", "AKIA-ID"}, {"AWS_SECRET_ACCESS_KEY", "s3cr3t/key+"}},
                                   std::nullopt);
  EXPECT_EQ(denied.error(), "Backup engine: access denied for \"[hidden]\" with \"[hidden]\"");
}

TEST(SecretForms, EscapedAsTheEngineWritesThem) {
  EXPECT_EQ(json_escaped("a\"b\\c\n\r\t\b\f\x01<>&\u2028\u00e9", true),
            "a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u003c\\u003e\\u0026\\u2028\u00e9");
  EXPECT_EQ(json_escaped("<>&\xff", false), "<>&\\ufffd");
  EXPECT_EQ(text::go_quoted("a\"b\\c\n\a\v\x01\x7f\u00a0\u00ad\u200b\u00e9\U0001F512\xff"),
            "a\\\"b\\\\c\\n\\a\\v\\x01\\x7f\\u00a0\\u00ad\\u200b\u00e9\U0001F512\\xff");
  EXPECT_EQ(hide_secrets("no secret here", {""}), "no secret here");
}

TEST_F(EngineTest, ExitOneKeepsItsOutputForTheCaller) {
  auto state = make_state();
  script({{1, "{\"errorCount\":1}\n", "encountered 1 errors\n", 0}, {2, "out\n", "crashed\n", 0}});
  auto findings = run_kopia_keeping_output(*state, {"snapshot", "verify"});
  ASSERT_FALSE(findings.ok());
  EXPECT_EQ(findings.error().sentence, "Backup engine: encountered 1 errors");
  EXPECT_EQ(findings.error().output, "{\"errorCount\":1}\n\n");
  auto crashed = run_kopia_keeping_output(*state, {"snapshot", "verify"});
  EXPECT_EQ(crashed.error().sentence, "Backup engine: crashed");
  EXPECT_FALSE(crashed.error().output.has_value());

  script({{1, "{\"errorCount\":1}\n", "", 0}});
  state->cancel_requested.store(true);
  auto cancelled = run_kopia_keeping_output(*state, {"snapshot", "verify"});
  EXPECT_EQ(cancelled.error().sentence, sentences::kJobCancelled);
  EXPECT_FALSE(cancelled.error().output.has_value());
}

// An engine that started a helper of its own: cancelling ends both. The
// test adopts orphans for the while, so it can see how the helper ended.
TEST_F(EngineTest, CancelEndsWhatTheEngineStarted) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path engine = dir_ / "engine-with-helper";
  const fs::path helper_pid = dir_ / "helper.pid";
  testing::write_file(engine, "#!/bin/sh\n/bin/sleep 60 &\necho $! > '" + helper_pid.string() + ".part'\nmv '" +
                                  helper_pid.string() + ".part' '" + helper_pid.string() + "'\nwait\n");
  fs::permissions(engine, fs::perms(0755));
  auto state = make_state(AppConfig{}, engine);
  auto running = std::async(std::launch::async, [&] { return run_kopia(*state, {"snapshot", "create"}); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(helper_pid) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(helper_pid)) << "the engine never started its helper";
  const pid_t helper = static_cast<pid_t>(std::stol(testing::read_file(helper_pid)));
  ASSERT_TRUE(cancel_active_job(*state).ok());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the engine was not stopped";
  EXPECT_EQ(running.get().error(), sentences::kJobCancelled);

  // The helper, orphaned, is now this process's child, unless the engine's
  // own `wait` reaped it first: the group's members take the signal one
  // after another, so on a loaded machine the helper can die before the
  // shell does. Either way it must be gone: `sleep 60` ends no other way.
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(helper, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool reaped_by_engine = reaped == -1 && errno == ECHILD && ::kill(helper, 0) == -1 && errno == ESRCH;
  if (reaped == 0) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (reaped_by_engine) {
    return;
  }
  ASSERT_EQ(reaped, helper) << "the engine's helper outlived the cancellation";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace vyr::core
