#pragma once
// Runs the independent Python references beside these tests
// (/usr/bin/python3 with Debian's python3-cryptography) in a private temp dir.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyr/common/process.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::relay::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyr-relay-peer-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (made) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path source_file(const std::string& relative) {
  return vyr::test_support::source_root() / relative;
}

struct PythonRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs /usr/bin/python3 <script> <args...>; the script's path is relative to
// the source tree.
inline PythonRun run_python(const std::string& script, const std::vector<std::string>& args) {
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args.push_back(source_file(script).string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  auto captured = process::run_capture(command);
  PythonRun run;
  if (!captured) {
    run.err = captured.error();
    return run;
  }
  run.code = captured->exit.code.value_or(-1);
  run.out = captured->out;
  run.err = captured->err;
  while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r')) run.out.pop_back();
  return run;
}

}  // namespace vyr::relay::testing
