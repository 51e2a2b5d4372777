/*
 * Runs the program under test as a child process and gives tests its exit code and both output
 * streams. The fixture's calls pass through kopia(), which adds the common words and a keyring
 * path, then run(), which starts the child. State between calls lives on disk in the fixture's
 * temporary folder, so a test creates the repository before it lists or verifies snapshots.
 */
#pragma once
// Shared helpers of the stand-in's tests: a temporary folder per test, a
// way to run the program as a child process, and a repository fixture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "vyr/common/process.hpp"

namespace kopia_test {

namespace fs = std::filesystem;

// Falls back to the current folder when the variable is not set.
inline fs::path program() {
  const char* dir = std::getenv("VYR_TEST_BIN_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "kopia";
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so it needs a writable string, which then holds the
    // real path.
    std::string tmpl = (fs::temp_directory_path() / "kopia-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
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
    // Marks the test failed but lets it go on; the caller gets code -1 and empty output.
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

// Trailing line feeds are dropped first, so "a\nb\n" gives "b"; empty text gives empty text.
inline std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

inline void set_mtime(const fs::path& p, time_t secs) {
  // Sets access and modification time alike.
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// A repository of the stateful engine in a temporary folder, driven with the
// desktop's common words.
class KopiaEngine : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // Must stay the first member: the paths below are built from it in order of declaration.
  TempDir dir;
  fs::path repo = dir / "drive/Vyr Repository";
  fs::path config = dir / "app/kopia/repository.config";
  fs::path source = dir / "home/Documents";

  fs::path keyring = dir / "keyring.json";

  // The desktop's common words on Linux.
  std::vector<std::string> with_common(std::vector<std::string> words) const {
    words.push_back("--config-file=" + config.string());
    words.push_back("--disable-file-logging");
    words.push_back("--no-progress");
    // Keep this word last; a test removes it with pop_back.
    words.push_back("--use-keyring");
    return words;
  }
  // A keyring answers unless `env` names VYR_FAKE_KOPIA_KEYRING itself.
  Outcome kopia(std::vector<std::string> words, const Env& env = {}) const {
    Env all = {{"VYR_FAKE_KOPIA_KEYRING", keyring.string()}};
    all.insert(all.end(), env.begin(), env.end());
    return run(with_common(std::move(words)), all);
  }
  std::vector<std::string> create_words() const {
    return {"repository", "create", "filesystem", "--path=" + repo.string(),
            "--cache-directory=" + (dir / "cache/kopia").string(), "--persist-credentials",
            "--no-check-for-updates", "--description=Vyr local recovery repository"};
  }
  void create_repository() {
    // A failed assertion here leaves this helper, not the calling test, which runs on.
    Outcome r = kopia(create_words(), {{"KOPIA_PASSWORD", "twelve chars!"}});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  json list() const {
    Outcome r = kopia({"snapshot", "list", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out);
  }
  // The engine exits 1 when it finds errors, after printing its line.
  json verify(const std::string& id, Outcome* raw = nullptr, int status = 0) const {
    Outcome r = kopia({"snapshot", "verify", id, "--verify-files-percent=100", "--json"});
    EXPECT_EQ(r.code, status) << r.err;
    if (raw) *raw = r;
    // Output before the final line is skipped, as the result is one line of JSON.
    return json::parse(last_line(r.out));
  }
};

}  // namespace kopia_test
