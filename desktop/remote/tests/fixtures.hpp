#pragma once
// What the remote tests share: a receiver state folder under a temporary
// data home, a resource folder, and Python as the outside reference.
#include <filesystem>
#include <string>

#include "vyr/remote/resource_folder.hpp"
#include "vyr/test_support/files.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::remote::testing {

namespace fs = std::filesystem;

class FixedResourceFolder final : public ResourceFolder {
 public:
  explicit FixedResourceFolder(Result<fs::path, std::string> folder) : folder_(std::move(folder)) {}
  Result<fs::path, std::string> resource_folder() const override { return folder_; }

 private:
  Result<fs::path, std::string> folder_;
};

// Runs a Python program given as text and answers its standard output.
inline std::string python(const test_support::TempDir& dir, const std::string& program) {
  const fs::path script = dir.path() / "reference.py";
  test_support::write_file(script, program);
  return test_support::run_command("/usr/bin/python3 '" + script.string() + "'");
}

// The file's permission bits as coreutils' stat prints them.
inline std::string stat_mode(const fs::path& path) {
  std::string out = test_support::run_command("stat -c %a '" + path.string() + "'");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace vyr::remote::testing
