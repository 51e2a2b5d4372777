/*
 * Prepares one committed recovery point and times child processes that work on it. make_point
 * writes the files, runs vyr-agent-writer over them and parses its printed lines for the
 * identifiers and digest that the commit needs. A benchmark then calls clear before each timed run
 * and takes the median of the times. Failed checks end the process through fail, so callers get no
 * error value to handle. The writer is looked up beside the running program.
 */
#pragma once
// What the desktop's remote benchmarks share: a source folder of about the
// size asked for (files of 16 MiB, half compressible text, half random),
// sealed by the agent-side writer straight into a target repository and
// committed as one recovery point.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../repository/bench_support.hpp"
#include "vyr/common/process.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Deterministic, so separate steps can rebuild the same bytes: seed(5) is 5, 12, 19 and so on up
// to 222. Sums above 255 wrap to 8 bits.
inline std::array<std::uint8_t, 32> seed(std::uint8_t base) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i * 7);
  return s;
}

// Follows the link to the running executable, so the result does not depend on the current folder.
inline std::filesystem::path bin_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Wall time of one run of `command` from its start to its exit.
inline double timed(const process::Command& command) {
  const auto start = Clock::now();
  auto run = process::run_capture(command);
  const double s = seconds_since(start);
  // Without a run there is only the launch error to show; after a failed exit, the child's own
  // error output is shown.
  if (!run || !run->exit.success()) fail(command.program.string() + " failed: " + (run ? run->err : run.error()));
  return s;
}

// Empties `folder` and flushes the disk, so the next timed run starts clean.
inline void clear(const std::filesystem::path& folder) {
  // A missing folder is no error here, so the first call works too. Everything below folder is
  // lost.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ::sync();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The repository's root secret is seed(5). Answers the content's size.
inline std::uint64_t make_point(const std::filesystem::path& work, const std::filesystem::path& repository,
                                double gib, const std::string& commit_id) {
  namespace fs = std::filesystem;
  constexpr std::size_t kFileSize = 16u << 20;
  // Rounds down to whole files, with at least four so that both kinds occur: 1 GiB gives 64 files,
  // 0.1 GiB gives 6, and 0.01 GiB is raised to 4.
  const std::size_t files =
      std::max<std::size_t>(4, static_cast<std::size_t>(gib * 1024 * 1024 * 1024 / kFileSize));
  fs::create_directories(work / "source/data");
  std::mt19937_64 rng(42);
  std::uint64_t content = 0;
  for (std::size_t f = 0; f < files; ++f) {
    const bool text = f % 2 == 0;
    const std::string data = make_content(rng, kFileSize, text);
    char name[48];
    std::snprintf(name, sizeof name, "data/file-%04zu.%s", f, text ? "txt" : "bin");
    std::ofstream out(work / "source" / name, std::ios::binary);
    if (!out.write(data.data(), static_cast<std::streamsize>(data.size()))) fail("cannot write the source folder");
    content += data.size();
  }
  const auto root = seed(5);
  {
    // The inner scope closes the stream, so the secret is fully written before the writer process
    // reads it.
    std::ofstream secret(work / "secret", std::ios::binary);
    secret.write(reinterpret_cast<const char*>(root.data()), root.size());
  }
  fs::permissions(work / "secret", fs::perms::owner_read | fs::perms::owner_write);
  auto sealed = process::run_capture({bin_dir() / "vyr-agent-writer",
                                      {"point", "--secret-file", (work / "secret").string(), "--source",
                                       (work / "source").string(), "--repository", repository.string()},
                                      {},
                                      {}});
  if (!sealed || !sealed->exit.success()) fail("vyr-agent-writer failed");
  std::string manifest, digest;
  std::vector<std::string> ids;
  std::istringstream lines(sealed->out);
  for (std::string line; std::getline(lines, line);) {
    // A line is a word, a space and a value: "object ab12" adds ab12 to ids. Lines starting with
    // other words are ignored.
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space), value = line.substr(space + 1);
    if (word == "manifest") manifest = value;
    if (word == "sha256") digest = value;
    if (word == "object") ids.push_back(value);
  }
  // The manifest is passed to the commit separately, so it is taken out of the object list if the
  // writer listed it there too. The count printed at the end adds it back.
  std::erase(ids, manifest);
  std::sort(ids.begin(), ids.end());
  auto repo = repository::TargetRepository::open(repository);
  if (!repo) fail("cannot open the repository");
  auto committed = repo->commit_snapshot(commit_id, manifest, digest, ids, "2026-01-02T03:05:00+00:00");
  if (!committed) fail("commit: " + committed.error().message());
  std::printf("%zu files, %.1f MiB of content, %zu objects\n", files, content / 1048576.0, ids.size() + 1);
  return content;
}

}  // namespace vyr::bench
