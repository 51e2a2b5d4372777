// bench_repository_store [GiB] [work folder]
//
// Writes a source folder of about 1 GiB (or the given amount: files of 16 MiB,
// half compressible text, half random), stores it as agent-sealed 1 MiB chunk
// objects in a target repository and commits two recovery points: a quarter
// of the files and all of them. Then, each in a fresh process pinned to one
// core, verifies both commits and restores the whole one, reporting MB/s of
// content and the process's peak resident memory (which must not grow with
// the commit's size). The single-core limit comes from the same run:
// `openssl speed` for AES-256-GCM and SHA-256 (the identifier's HMAC) and
// zstd decompression timed here.
//
// Inner modes (run by the above): --verify ROOT COMMIT, --restore ROOT COMMIT DEST.
#include <sched.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "vyr/agent_writer/manifest_writer.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/process.hpp"
#include "vyr/repository/target_repository.hpp"

namespace aw = vyr::agent_writer;
namespace rp = vyr::repository;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFileSize = 16u << 20;
constexpr std::size_t kChunkSize = 1u << 20;

std::array<std::uint8_t, 32> secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

rp::RepositoryKeys keys() {
  auto s = secret();
  auto k = rp::RepositorySecret(s).derive_keys();
  if (!k) std::exit(1);
  return std::move(*k);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// VmHWM: the peak resident size of this process image. (ru_maxrss would
// carry over the spawning parent's peak across exec.)
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void pin_to_one_core() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
}

std::string make_content(std::mt19937_64& rng, std::size_t size, bool compressible) {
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

vyr::process::Captured run(const fs::path& program, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
  vyr::process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  auto r = vyr::process::run_capture(cmd);
  if (!r || !r->exit.success()) {
    std::fprintf(stderr, "%s failed:\n%s\n", program.c_str(), r ? r->err.c_str() : r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// Thousands of bytes per second from the last line of `openssl speed`.
double openssl_speed(const std::vector<std::string>& which) {
  std::vector<std::string> args = {"speed", "-seconds", "3", "-bytes", "1048576"};
  args.insert(args.end(), which.begin(), which.end());
  const std::string out = run("/usr/bin/openssl", args).out;
  const std::size_t end = out.find_last_not_of(" \n");
  const std::size_t start = out.find_last_of(' ', end);
  return std::strtod(out.substr(start + 1, end - start).c_str(), nullptr) * 1000.0;
}

int inner_verify(const char* root, const char* commit) {
  pin_to_one_core();
  auto repo = rp::TargetRepository::open(root);
  if (!repo) return 2;
  auto k = keys();
  const auto t = Clock::now();
  auto v = repo->verify_snapshot(commit, k);
  const double s = seconds_since(t);
  if (!v) {
    std::fprintf(stderr, "%s\n", v.error().message().c_str());
    return 3;
  }
  std::printf("%.6f %llu %ld\n", s, static_cast<unsigned long long>(v->bytes), peak_rss_kib());
  return 0;
}

int inner_restore(const char* root, const char* commit, const char* dest) {
  pin_to_one_core();
  auto repo = rp::TargetRepository::open(root);
  if (!repo) return 2;
  auto k = keys();
  const auto t = Clock::now();
  auto r = repo->restore_snapshot(commit, k, dest);
  const double s = seconds_since(t);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 3;
  }
  std::printf("%.6f %llu %ld\n", s, static_cast<unsigned long long>(r->bytes), peak_rss_kib());
  return 0;
}

struct Inner {
  double seconds;
  unsigned long long bytes;
  long rss_kib;
};

Inner run_inner(std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  const std::string out = run(fs::read_symlink("/proc/self/exe"), std::move(args), std::move(env)).out;
  Inner r{};
  std::sscanf(out.c_str(), "%lf %llu %ld", &r.seconds, &r.bytes, &r.rss_kib);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--verify") return inner_verify(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--restore") return inner_restore(argv[2], argv[3], argv[4]);

  const double gib = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vyr-bench-store";
  const std::size_t file_count = std::max<std::size_t>(
      4, static_cast<std::size_t>(gib * 1024 * 1024 * 1024 / kFileSize));
  fs::remove_all(work);
  fs::create_directories(work / "source/data");

  // Source folder, stored object by object as the receive cycle would.
  auto opened = rp::TargetRepository::open(work / "repo");
  if (!opened) return 1;
  const rp::TargetRepository& repo = *opened;
  const aw::AgentKeys writer = aw::derive_keys(secret());
  const auto k = keys();
  std::mt19937_64 rng(42);
  aw::ManifestRecord quarter, full;
  quarter.snapshot_id = "bench-quarter";
  full.snapshot_id = "bench-full";
  for (auto* m : {&quarter, &full}) {
    m->source_id = "bench";
    m->created_at = "2026-01-02T03:04:05Z";
    m->entries.push_back({"data", true, 0, 0, 0755, {}});
  }
  std::vector<std::string> quarter_ids, full_ids, sample_frames;
  std::uint64_t content = 0, ciphertext = 0, compressible = 0;
  const auto t_store = Clock::now();
  for (std::size_t f = 0; f < file_count; ++f) {
    const bool text = f % 2 == 0;
    const std::string data = make_content(rng, kFileSize, text);
    char name[48];
    std::snprintf(name, sizeof name, "data/file-%04zu.%s", f, text ? "txt" : "bin");
    std::ofstream source_file(work / "source" / name, std::ios::binary);
    if (!source_file.write(data.data(), static_cast<std::streamsize>(data.size()))) {
      std::fprintf(stderr, "cannot write the source folder\n");
      return 1;
    }
    aw::EntryRecord entry{name, false, data.size(), 0, 0644, {}};
    for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
      const std::string_view piece = std::string_view(data).substr(at, kChunkSize);
      aw::SealOptions o;
      o.compress = text;
      const std::string file = aw::seal_object(writer, piece, o);
      const std::string id = vyr::hex::encode(aw::content_id(writer, aw::IdLabel::Chunk, piece));
      auto stored = repo.store_authenticated_encoded_object(k, 1, id, aw::sha256_hex(file), file);
      if (!stored) {
        std::fprintf(stderr, "store: %s\n", stored.error().message().c_str());
        return 1;
      }
      entry.chunks.push_back({aw::content_id(writer, aw::IdLabel::Chunk, piece),
                              static_cast<std::uint32_t>(piece.size())});
      content += piece.size();
      ciphertext += file.size() - 72;
      if (text) {
        compressible += piece.size();
        if (sample_frames.size() < 64) sample_frames.push_back(aw::zstd_compress(piece, 3));
      }
      (f < file_count / 4 ? quarter_ids : full_ids).push_back(id);
    }
    if (f < file_count / 4) quarter.entries.push_back(entry);
    full.entries.push_back(std::move(entry));
  }
  const double store_seconds = seconds_since(t_store);
  full_ids.insert(full_ids.end(), quarter_ids.begin(), quarter_ids.end());
  for (auto [m, ids, commit] :
       {std::tuple{&quarter, &quarter_ids, "bench-quarter"}, std::tuple{&full, &full_ids, "bench-full"}}) {
    const std::string json = aw::manifest_json(*m);
    aw::SealOptions o;
    o.kind = aw::kManifest;
    o.label = aw::IdLabel::Manifest;
    o.compress = true;
    const std::string file = aw::seal_object(writer, json, o);
    const std::string id = vyr::hex::encode(aw::content_id(writer, aw::IdLabel::Manifest, json));
    if (!repo.store_authenticated_encoded_object(k, 2, id, aw::sha256_hex(file), file)) return 1;
    auto c = repo.commit_snapshot(commit, id, aw::sha256_hex(file), *ids, "2026-01-02T03:05:00+00:00");
    if (!c) {
      std::fprintf(stderr, "commit: %s\n", c.error().message().c_str());
      return 1;
    }
  }
  std::printf("%zu files, %.1f MiB of content, %zu chunk objects; stored in %.2f s (%.0f MB/s)\n",
              file_count, content / 1048576.0, full_ids.size(), store_seconds,
              content / store_seconds / 1e6);

  // The same-run single-core limit of the primitives.
  pin_to_one_core();
  std::vector<char> out(kChunkSize);
  std::uint64_t sample_out = 0;
  const auto t_zstd = Clock::now();
  for (int round = 0; round < 4; ++round) {
    for (const std::string& frame : sample_frames) {
      sample_out += ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    }
  }
  const double zstd_rate = sample_out / seconds_since(t_zstd);
  const double aes = openssl_speed({"-evp", "aes-256-gcm"});
  const double sha = openssl_speed({"sha256"});
  const double limit_seconds = ciphertext / aes + content / sha + compressible / zstd_rate;
  const double limit_mbs = content / limit_seconds / 1e6;
  std::printf("openssl speed: AES-256-GCM %.0f MB/s, SHA-256 %.0f MB/s; zstd %.0f MB/s of output\n",
              aes / 1e6, sha / 1e6, zstd_rate / 1e6);
  std::printf("single-core limit: %.0f MB/s of content\n", limit_mbs);

  const std::string root = (work / "repo").string();
  const Inner vq = run_inner({"--verify", root, "bench-quarter"});
  const Inner vf = run_inner({"--verify", root, "bench-full"});
  const Inner rf = run_inner({"--restore", root, "bench-full", (work / "restored").string()});
  auto line = [&](const char* what, const Inner& r) {
    const double mbs = r.bytes / r.seconds / 1e6;
    std::printf("%-26s %8.1f MiB %7.2f s %6.0f MB/s  %3.0f%% of limit  peak RSS %6.1f MiB\n", what,
                r.bytes / 1048576.0, r.seconds, mbs, 100.0 * mbs / limit_mbs, r.rss_kib / 1024.0);
  };
  line("verify (quarter commit)", vq);
  line("verify (whole commit)", vf);
  line("restore (whole commit)", rf);
  // The same verification with the heap kept (no trimming, no per-object
  // mmap): shows what the per-object allocations of the object layer cost.
  const Inner vw = run_inner({"--verify", root, "bench-full"},
                             {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=268435456:"
                                                 "glibc.malloc.mmap_threshold=33554432"}});
  line("verify (whole, warm heap)", vw);
  fs::remove_all(work / "restored");

  if (std::getenv("VYR_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return 0;
}
