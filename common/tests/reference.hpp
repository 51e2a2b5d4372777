#pragma once
// Test-only: runs an independent reference program (Python, GNU date) and
// moves bytes to and from it as hex, so no shell quoting is involved.
#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/hex.hpp"

namespace vyr::testref {

inline std::string to_hex(std::string_view bytes) { return hex::encode(bytes); }

inline std::string from_hex(std::string_view text) {
  auto bytes = hex::decode(text);
  if (!bytes) throw std::runtime_error("not hex: " + std::string(text));
  return {bytes->begin(), bytes->end()};
}

// Runs `command` through the shell (the caller builds it from fixed text and
// hex only) and returns its standard output; throws when it fails.
inline std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("reference failed: " + command);
  return out;
}

// Runs a Python snippet once with each input as a hex argument ("x" + hex,
// so empty inputs survive). The snippet reads the list `args` (bytes) and
// prints one hex line per input; the decoded lines are returned.
inline std::vector<std::string> python_map(const std::string& body, const std::vector<std::string>& inputs) {
  std::string cmd =
      "/usr/bin/python3 -c 'import sys\nargs=[bytes.fromhex(a[1:]) for a in sys.argv[1:]]\n" + body + "'";
  for (const auto& in : inputs) cmd += " x" + to_hex(in);
  std::vector<std::string> lines;
  std::string out = run(cmd);
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(from_hex(out.substr(start, nl - start)));
  }
  return lines;
}

}  // namespace vyr::testref
