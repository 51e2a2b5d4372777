// The engine runner against the stand-in engine, run as a real child process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "test_support.hpp"
#include "vyr/core/engine.hpp"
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
  const std::vector<std::string> expected = {"snapshot",
                                             "list",
                                             "--json",
                                             "--config-file=" + state->engine_config_path.string(),
                                             "--disable-file-logging",
                                             "--no-progress"};
  EXPECT_EQ(calls[0]["args"].get<std::vector<std::string>>(), expected);
  EXPECT_TRUE(state->engine_child.empty());
}

TEST_F(EngineTest, ConfigPathIsWrittenAsText) {
  auto paths = AppPaths::under(dir_ / "d\xff" / "x", dir_);
  AppState state(paths, AppConfig{}, fs::path());
  EXPECT_EQ(common_kopia_args(state),
            (std::vector<std::string>{"--config-file=" + dir_.string() + "/d\uFFFD/x/kopia/repository.config",
                                      "--disable-file-logging", "--no-progress"}));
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

  // A passphrase the runner does not set leaves the inherited one alone.
  ::setenv("KOPIA_PASSWORD", "inherited", 1);
  script({{}});
  ASSERT_TRUE(run_kopia(*state, {"snapshot", "list"}).ok());
  EXPECT_EQ(invocations().back()["env"].value("KOPIA_PASSWORD", ""), "inherited");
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

}  // namespace
}  // namespace vyr::core
