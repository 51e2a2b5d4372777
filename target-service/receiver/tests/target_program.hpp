#pragma once
// Runs vyr-target as a child process with a temporary home, so that no
// test reads or writes the user's own receiver state.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vyr/common/process.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::receiver::testing {

namespace fs = std::filesystem;

inline fs::path target_program() {
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  return fs::path(bin != nullptr ? bin : ".") / "vyr-target";
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

struct TargetHome {
  test_support::TempDir dir;
  fs::path home() const { return dir.path() / "home"; }
  fs::path data() const { return dir.path() / "data"; }
  // The default receiver state folder under this home.
  fs::path default_state() const { return data() / "app.vyr.target"; }
  // Variables given to every run; `unset` names are removed.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset;

  Ran run(const std::vector<std::string>& args) const { return run_with_input(args, std::nullopt); }

  // `input`, when given, is the program's standard input (through a pipe
  // from printf); otherwise the input is closed.
  Ran run_with_input(const std::vector<std::string>& args, std::optional<std::string> input) const {
    std::vector<std::string> argv;
    for (const auto& name : unset) {
      argv.push_back("-u");
      argv.push_back(name);
    }
    bool home_set = false, data_set = false;
    for (const auto& [k, v] : env) {
      home_set = home_set || k == "HOME";
      data_set = data_set || k == "XDG_DATA_HOME";
    }
    auto is_unset = [&](const char* n) { return std::find(unset.begin(), unset.end(), n) != unset.end(); };
    if (!home_set && !is_unset("HOME")) argv.push_back("HOME=" + home().string());
    if (!data_set && !is_unset("XDG_DATA_HOME")) argv.push_back("XDG_DATA_HOME=" + data().string());
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(target_program().string());
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command command{"/usr/bin/env", argv, {}, {}};
    if (input) {
      argv.insert(argv.begin(), {"-c", "input=$1; shift; printf '%s' \"$input\" | \"$@\"", "sh", *input,
                                 "/usr/bin/env"});
      command = process::Command{"/bin/sh", argv, {}, {}};
    }
    auto captured = process::run_capture(command);
    EXPECT_TRUE(captured.ok());
    if (!captured.ok()) return {};
    return Ran{captured->exit.code.value_or(-1), captured->out, captured->err};
  }
};

}  // namespace vyr::receiver::testing
