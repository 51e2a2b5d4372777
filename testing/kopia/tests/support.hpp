#pragma once
// Shared helpers of the stand-in's tests: a temporary folder per test and a
// way to run the program as a child process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vyr/common/process.hpp"

namespace kopia_test {

namespace fs = std::filesystem;

inline fs::path program() {
  const char* dir = std::getenv("VYR_TEST_BIN_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "kopia";
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kopia-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

using Env = std::vector<std::pair<std::string, std::string>>;

inline Outcome run(const std::vector<std::string>& args, const Env& env = {}) {
  vyr::process::Command cmd;
  cmd.program = program();
  cmd.args = args;
  cmd.env = env;
  auto captured = vyr::process::run_capture(cmd);
  if (!captured.ok()) {
    ADD_FAILURE() << "could not run the stand-in: " << captured.error();
    return {};
  }
  Outcome r;
  r.code = captured->exit.code.value_or(-1);
  r.out = captured->out;
  r.err = captured->err;
  return r;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace kopia_test
