#pragma once
// What the repository benchmarks share: the generated content and the
// single-core limit's primitives measured by `openssl speed`.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vyr/common/process.hpp"

namespace vyr::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Backup content is a mix: documents and source compress well, media and
// archives do not. `compressible` picks the kind.
inline std::string make_content(std::mt19937_64& rng, std::size_t size, bool compressible) {
  std::string s;
  s.reserve(size + 64);
  if (!compressible) {
    while (s.size() < size) {
      const std::uint64_t v = rng();
      s.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  } else {
    static const char* kWords[] = {"backup", "recovery", "point", "manifest", "folder", "the",
                                   "of", "and", "verify", "restore", "document", "invoice",
                                   "2026", "report", "draft", "meeting", "notes", "project"};
    while (s.size() < size) {
      s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
      s += (rng() % 8 == 0) ? "\n" : " ";
      if (rng() % 16 == 0) s += std::to_string(rng() % 100000);
    }
  }
  s.resize(size);
  return s;
}

// Bytes per second of `openssl speed` on 1 MiB blocks for `which` (for
// example {"-evp", "aes-256-gcm"} or {"sha256"}), from its last line
// ("<name> <n>k", thousands of bytes per second). Timed in wall time, as
// every figure it is set against: by default openssl divides by processor
// time, which on a machine shared with other work gives a limit no wall-time
// figure could reach.
inline double openssl_speed(const std::vector<std::string>& which) {
  vyr::process::Command cmd;
  cmd.program = "/usr/bin/openssl";
  cmd.args = {"speed", "-elapsed", "-seconds", "3", "-bytes", "1048576"};
  cmd.args.insert(cmd.args.end(), which.begin(), which.end());
  auto run = vyr::process::run_capture(cmd);
  if (!run || !run->exit.success()) {
    std::fprintf(stderr, "openssl speed failed\n");
    std::exit(1);
  }
  const std::string& out = run->out;
  const std::size_t end = out.find_last_not_of(" \n");
  const std::size_t start = out.find_last_of(' ', end);
  return std::strtod(out.substr(start + 1, end - start).c_str(), nullptr) * 1000.0;
}

}  // namespace vyr::bench
