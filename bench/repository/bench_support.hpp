#pragma once
// What the repository benchmarks share: the generated content and the
// single-core limit's primitives measured by `openssl speed`.
#include <zstd.h>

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

// Bytes of output per second of zstd single-shot decompression of `frames`,
// passed over again and again for at least `min_seconds` of wall time into one
// reused buffer of `out_size` bytes, with one decompression context reused
// throughout, as a reader of many chunks does. A single pass of a few frames
// lasts a fraction of a second, too short to be steady on a shared machine.
inline double zstd_decompression_rate(const std::vector<std::string>& frames, std::size_t out_size,
                                      double min_seconds) {
  if (frames.empty()) return 0;
  std::vector<char> out(out_size);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) std::exit(1);
  std::uint64_t produced = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (const std::string& frame : frames) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
      if (ZSTD_isError(n)) {
        std::fprintf(stderr, "zstd decompression failed\n");
        std::exit(1);
      }
      produced += n;
    }
    elapsed = seconds_since(start);
  } while (elapsed < min_seconds);
  ZSTD_freeDCtx(dctx);
  return produced / elapsed;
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
