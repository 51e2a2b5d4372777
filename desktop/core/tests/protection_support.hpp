#pragma once
// Fixture pieces shared by the protection tests: folders in the test's temp
// dir, the engine words of each logged invocation, and engine list output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core::testing {

using Words = std::vector<std::string>;

// A scripted engine run that succeeds with this standard output.
inline Step answer(std::string out) { return Step{0, std::move(out), "", 0}; }

// One element of `snapshot list --json` as the engine writes it.
inline json::Json engine_snapshot(const std::string& id, const std::string& path, const std::string& end_time,
                                  std::uint64_t files = 1, std::uint64_t bytes = 10) {
  json::Json s = json::Json::object();
  s["id"] = id;
  s["source"] = {{"host", "h"}, {"userName", "u"}, {"path", path}};
  s["startTime"] = "2026-03-01T09:00:00Z";
  s["endTime"] = end_time;
  s["stats"] = {{"totalSize", bytes}, {"fileCount", files}, {"cachedFiles", 0}, {"dirCount", 1}};
  s["rootEntry"] = {{"obj", "k" + id}};
  return s;
}

inline std::string engine_list(const std::vector<json::Json>& snapshots) {
  json::Json list = json::Json::array();
  for (const auto& s : snapshots) list.push_back(s);
  return list.dump(2) + "\n";
}

inline std::string verify_line(std::uint64_t errors, std::uint64_t files, std::uint64_t bytes) {
  return "{\"errorCount\":" + std::to_string(errors) + ",\"stats\":{\"readFileCount\":" + std::to_string(files) +
         ",\"readBytes\":" + std::to_string(bytes) + "}}\n";
}

// What a reference program (Python, GNU date) prints for `command`, run by
// the shell; the caller builds the command from fixed text and paths.
inline std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

class ProtectionTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Stored folders are canonical; keep the fixture's paths comparable.
    dir_ = fs::canonical(dir_);
  }

  // A folder under the test's temp dir, made with its parents.
  std::string folder(const std::string& relative) {
    const fs::path p = dir_ / relative;
    fs::create_directories(p);
    return p.string();
  }

  AppConfig on_disk(const AppState& state) {
    auto c = load_config(state.state_file_path);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return c.ok() ? *c : AppConfig{};
  }

  // Each invocation's words without the runner's common arguments (which
  // the runner's own tests spell out); checks that they are there.
  std::vector<Words> engine_words(const AppState& state) {
    std::vector<Words> out;
    const Words common = common_kopia_args(state);
    for (const auto& call : invocations()) {
      auto args = call["args"].get<Words>();
      EXPECT_GE(args.size(), common.size());
      if (args.size() < common.size()) continue;
      EXPECT_EQ(Words(args.end() - static_cast<std::ptrdiff_t>(common.size()), args.end()), common);
      args.resize(args.size() - common.size());
      out.push_back(std::move(args));
    }
    return out;
  }

  void clear_log() { write_file(log_, ""); }

  // Complete lines in the engine's log so far (safe while it is written).
  std::size_t logged_count() const {
    const std::string text = read_file(log_);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Waits until the `n`th engine invocation is running in the child slot.
  void wait_for_engine_run(const AppState& state, std::size_t n) {
    wait_until([&] { return logged_count() >= n && !state.engine_child.empty(); });
  }
};

}  // namespace vyr::core::testing
