// bench_repository_store [GiB] [disk folder] [tmpfs folder] [repeats]
//
// One run, one generated data set, every figure beside its limit and its peer.
// Writes a source folder of about 1 GiB (files of 16 MiB, half compressible
// text, half random) on the disk, stores it as agent-sealed 1 MiB chunk objects
// in a target repository and commits it. Then, each in a fresh process, times
// Vyr's verification and whole restore (into tmpfs and onto the disk) on one
// core (the last one given) and on every core this program was given
// (`taskset -c 2-7 ...`: six), and, when `restic` is installed, the same files
// backed up by restic (repository version 2, compression auto) with
// `restic check --read-data` and `restic restore` (GOMAXPROCS 1 on one core,
// and GOMAXPROCS N on all). The single-core limit comes from the same run: `openssl speed` for
// AES-256-GCM and SHA-256 (the identifier's HMAC) and zstd decompression of the
// same kind of frames timed here (for a second at least, one context reused as
// the library does), all in wall time like Vyr's figures, measured
// before the runs and again at the start of every round (both shown), and
// after each of the two one-core runs held to it, so that each of those is
// also set against the limit measured just before and just after it; a
// restore's own limit adds the time the tmpfs folder takes to receive the
// content's bytes in chunk-sized writes. Every figure is MB/s of content (10^6
// bytes per second), with its ratio to the limit, its ratio to restic's same
// operation, and the process's peak resident memory. The one-core figures
// are also shown against the limit with the identifiers hashed two chunks
// at a time, as this build does, at that hashing's own measured rate; each
// hand-written form of that hashing is timed against OpenSSL's HMAC in
// paired rounds, with the cost of its known-answer check.
//
// Vyr forces each restored file to disk before its rename; restic does not
// flush at all. The restore "one writer" line is the former way (one file
// after another), with the same flush policy.
//
// Each timing is run `repeats` times (default 1), in turns, and its median
// is shown, with the highest peak memory. With VYR_BENCH_BEFORE naming
// another build of this program (an earlier version of the library), its
// inner modes are timed too, in turns with this build's on the same data, and
// shown beside them.
//
// With --small-files first, the many-small-files case instead (see
// small_files_case below).
//
// Inner modes (run by the above): --verify ROOT COMMIT WORKERS,
// --restore ROOT COMMIT DEST WORKERS (WORKERS 0: sized from the machine).
#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_support.hpp"
#include "hmac_pair.hpp"
#include "vyr/agent_writer/manifest_writer.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/repository/target_repository.hpp"

namespace aw = vyr::agent_writer;
namespace rp = vyr::repository;
namespace fs = std::filesystem;
using vyr::bench::Clock;
using vyr::bench::seconds_since;

namespace {

constexpr std::size_t kFileSize = 16u << 20;
constexpr std::size_t kChunkSize = 1u << 20;
constexpr const char* kCommit = "bench-full";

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

// VmHWM of a process: the peak resident size of its current image. (The
// rusage of a child would carry over the forking parent's peak across exec.)
long peak_rss_kib(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::vector<int> given_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  return cores;
}

const char* fs_kind(const fs::path& path) {
  struct statfs s {};
  if (statfs(path.c_str(), &s) != 0) return "?";
  switch (s.f_type) {
    case 0x01021994: return "tmpfs";
    case 0xEF53: return "ext4";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    default: return "other";
  }
}

struct Outcome {
  double seconds = 0;
  long peak_kib = 0;
  std::string out;
};

// Runs `argv` pinned to `cores`, with `env` added, its output kept; the
// peak memory is read from /proc while it runs (restic cannot report its
// own), and its time is the wall time from start to exit.
Outcome run_child(const std::vector<std::string>& argv, const std::vector<int>& cores,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
  char name[] = "/tmp/vyr-bench-out-XXXXXX";
  const int out = mkstemp(name);
  if (out < 0) std::exit(1);
  unlink(name);
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    dup2(out, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  std::atomic<bool> running{true};
  std::atomic<long> peak{0};
  std::thread watch([&] {
    const std::string id = std::to_string(pid);
    while (running.load()) {
      peak = std::max(peak.load(), peak_rss_kib(id));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome r;
  r.seconds = seconds_since(start);
  running = false;
  watch.join();
  r.peak_kib = peak.load();
  lseek(out, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  close(out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d):\n%s\n", argv[0].c_str(), status, r.out.c_str());
    std::exit(1);
  }
  return r;
}

unsigned workers_arg(const char* text) { return static_cast<unsigned>(std::strtoul(text, nullptr, 10)); }

// The inner modes print their own time and peak memory: exact, without the
// process's start.
int inner_verify(const char* root, const char* commit, const char* workers) {
  auto repo = rp::TargetRepository::open(root);
  if (!repo) return 2;
  auto k = keys();
  const auto t = Clock::now();
  auto v = repo->verify_snapshot(commit, k, rp::Parallelism{workers_arg(workers)});
  const double s = seconds_since(t);
  if (!v) {
    std::printf("%s\n", v.error().message().c_str());
    return 3;
  }
  std::printf("%.6f %ld\n", s, peak_rss_kib());
  return 0;
}

int inner_restore(const char* root, const char* commit, const char* dest, const char* workers) {
  auto repo = rp::TargetRepository::open(root);
  if (!repo) return 2;
  auto k = keys();
  const auto t = Clock::now();
  auto r = repo->restore_snapshot(commit, k, dest, rp::Parallelism{workers_arg(workers)});
  const double s = seconds_since(t);
  if (!r) {
    std::printf("%s\n", r.error().message().c_str());
    return 3;
  }
  std::printf("%.6f %ld\n", s, peak_rss_kib());
  return 0;
}

Outcome run_inner(const std::string& program, std::vector<std::string> args, const std::vector<int>& cores) {
  args.insert(args.begin(), program);
  Outcome r = run_child(args, cores);
  std::sscanf(r.out.c_str(), "%lf %ld", &r.seconds, &r.peak_kib);
  return r;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The median time of several runs, with the highest peak among them.
Outcome median(std::vector<Outcome> runs) {
  std::sort(runs.begin(), runs.end(), [](const Outcome& a, const Outcome& b) { return a.seconds < b.seconds; });
  Outcome m = runs[runs.size() / 2];
  if (runs.size() % 2 == 0) m.seconds = (runs[runs.size() / 2 - 1].seconds + m.seconds) / 2;
  for (const Outcome& r : runs) m.peak_kib = std::max(m.peak_kib, r.peak_kib);
  return m;
}

struct Stored {
  std::uint64_t content = 0, ciphertext = 0, compressible = 0;
  std::vector<std::string> sample_frames;
};

// The source folder on disk, stored object by object as the receive cycle
// would, and committed.
Stored store_source(const fs::path& work, const rp::TargetRepository& repo, double gib,
                    std::size_t chunk_size = kChunkSize) {
  const std::size_t file_count =
      std::max<std::size_t>(4, static_cast<std::size_t>(gib * 1024 * 1024 * 1024 / kFileSize));
  fs::create_directories(work / "source/data");
  const aw::AgentKeys writer = aw::derive_keys(secret());
  const auto k = keys();
  std::mt19937_64 rng(42);
  aw::ManifestRecord manifest;
  manifest.snapshot_id = kCommit;
  manifest.source_id = "bench";
  manifest.created_at = "2026-01-02T03:04:05Z";
  manifest.entries.push_back({"data", true, 0, 0, 0755, {}});
  std::vector<std::string> ids;
  Stored stored;
  for (std::size_t f = 0; f < file_count; ++f) {
    const bool text = f % 2 == 0;
    const std::string data = vyr::bench::make_content(rng, kFileSize, text);
    char name[48];
    std::snprintf(name, sizeof name, "data/file-%04zu.%s", f, text ? "txt" : "bin");
    std::ofstream source_file(work / "source" / name, std::ios::binary);
    if (!source_file.write(data.data(), static_cast<std::streamsize>(data.size()))) {
      std::fprintf(stderr, "cannot write the source folder\n");
      std::exit(1);
    }
    aw::EntryRecord entry{name, false, data.size(), 0, 0644, {}};
    for (std::size_t at = 0; at < data.size(); at += chunk_size) {
      const std::string_view piece = std::string_view(data).substr(at, chunk_size);
      aw::SealOptions o;
      o.compress = text;
      const std::string file = aw::seal_object(writer, piece, o);
      const std::string id = vyr::hex::encode(aw::content_id(writer, aw::IdLabel::Chunk, piece));
      auto put = repo.store_authenticated_encoded_object(k, 1, id, aw::sha256_hex(file), file);
      if (!put) {
        std::fprintf(stderr, "store: %s\n", put.error().message().c_str());
        std::exit(1);
      }
      entry.chunks.push_back({aw::content_id(writer, aw::IdLabel::Chunk, piece),
                              static_cast<std::uint32_t>(piece.size())});
      stored.content += piece.size();
      stored.ciphertext += file.size() - 72;
      if (text) {
        stored.compressible += piece.size();
        if (stored.sample_frames.size() < 64) stored.sample_frames.push_back(aw::zstd_compress(piece, 3));
      }
      ids.push_back(id);
    }
    manifest.entries.push_back(std::move(entry));
  }
  const std::string json = aw::manifest_json(manifest);
  aw::SealOptions o;
  o.kind = aw::kManifest;
  o.label = aw::IdLabel::Manifest;
  o.compress = true;
  const std::string file = aw::seal_object(writer, json, o);
  const std::string id = vyr::hex::encode(aw::content_id(writer, aw::IdLabel::Manifest, json));
  if (!repo.store_authenticated_encoded_object(k, 2, id, aw::sha256_hex(file), file)) std::exit(1);
  auto c = repo.commit_snapshot(kCommit, id, aw::sha256_hex(file), ids, "2026-01-02T03:05:00+00:00");
  if (!c) {
    std::fprintf(stderr, "commit: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  std::printf("%zu files, %.1f MiB of content, %zu chunk objects\n", file_count, stored.content / 1048576.0,
              ids.size());
  return stored;
}

// The three primitives' rates on one core, in bytes per second.
struct PrimitiveRates {
  double aes = 0;
  double sha = 0;
  double zstd = 0;
};

// The single-core limit in MB/s of content: the time the three primitives
// need for this data, with nothing else (no reads, copies or writes).
double limit_of(const Stored& stored, const PrimitiveRates& r) {
  const double limit_seconds = stored.ciphertext / r.aes + stored.content / r.sha + stored.compressible / r.zstd;
  return stored.content / limit_seconds / 1e6;
}

// Runs `f` with this thread (and the children it starts) on `core` alone.
template <class F>
void on_core(int core, F&& f) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof one, &one);  // the openssl children inherit it
  f();
  sched_setaffinity(0, sizeof before, &before);
}

double single_core_limit(const Stored& stored, int core, const char* when, PrimitiveRates* rates = nullptr) {
  PrimitiveRates r;
  on_core(core, [&] {
    // For a second or more, like openssl's three: shorter, it swung by half
    // from one round to the next.
    r.zstd = vyr::bench::zstd_decompression_rate(stored.sample_frames, kChunkSize, 1.0);
    r.aes = vyr::bench::openssl_speed({"-evp", "aes-256-gcm"});
    r.sha = vyr::bench::openssl_speed({"sha256"});
  });
  const double limit = limit_of(stored, r);
  std::printf("%s: openssl speed AES-256-GCM %.0f MB/s, SHA-256 %.0f MB/s; zstd %.0f MB/s of output; limit %.0f MB/s\n",
              when, r.aes / 1e6, r.sha / 1e6, r.zstd / 1e6, limit);
  if (rates != nullptr) *rates = r;
  return limit;
}

// The rate of this build's identifier hashing, two chunks at a time, timed
// for a second on `core`.
double two_lane_rate(int core) {
  std::vector<std::uint8_t> a(kChunkSize, 1), b(kChunkSize, 2);
  const std::vector<std::uint8_t> key(32, 3);
  rp::crypto::HmacSha256 mac;
  rp::crypto::Digest da{}, db{};
  std::size_t hashed = 0;
  double seconds = 0;
  on_core(core, [&] {
    const auto start = Clock::now();
    while (seconds < 1.0) {
      rp::crypto::hmac_sha256_pair(mac, key, {}, a, b, da, db);
      a[0] = da[0];  // each round hashes what the last one did not
      hashed += 2 * kChunkSize;
      seconds = seconds_since(start);
    }
  });
  return static_cast<double>(hashed) / seconds;
}

// Each hand-written form of the pair hashing against OpenSSL's HMAC one
// message at a time, on the same two 1 MiB chunks on `core`, in turns (7
// paired rounds of 0.2 s each, the ratio taken round by round); and the cost
// of the form's known-answer check, which a process pays once. A form is
// worth keeping only where it is ahead.
void pair_hashing_against_openssl(int core) {
  using rp::crypto::PairLanes;
  std::vector<std::uint8_t> a(kChunkSize, 1), b(kChunkSize, 2);
  const std::vector<std::uint8_t> key(32, 3), label(24, 4);
  rp::crypto::HmacSha256 mac;
  rp::crypto::Digest da{}, db{};
  auto rate = [&](auto&& hash_both) {
    std::size_t hashed = 0;
    double seconds = 0;
    const auto start = Clock::now();
    while (seconds < 0.2) {
      hash_both();
      a[0] = da[0];
      hashed += 2 * kChunkSize;
      seconds = seconds_since(start);
    }
    return static_cast<double>(hashed) / seconds / 1e6;
  };
  for (const auto& [lanes, name] : {std::pair{PairLanes::sha_extensions, "SHA extensions"}}) {
    if (!rp::crypto::hmac_pair_lanes_supported(lanes)) {
      std::printf("pair hashing with the %s: this processor lacks them\n", name);
      continue;
    }
    std::vector<double> ours, theirs, ratios;
    on_core(core, [&] {
      for (int round = 0; round < 7; ++round) {
        theirs.push_back(rate([&] {
          static_cast<void>(mac.begin(key) && mac.update(label) && mac.update(a) && mac.finish(da) &&
                            mac.begin(key) && mac.update(label) && mac.update(b) && mac.finish(db));
        }));
        ours.push_back(rate([&] { static_cast<void>(rp::crypto::hmac_sha256_pair_as(lanes, mac, key, label, a, b, da, db)); }));
        ratios.push_back(ours.back() / theirs.back());
      }
    });
    std::sort(ratios.begin(), ratios.end());
    std::printf("pair hashing with the %s: %.0f MB/s against OpenSSL one at a time %.0f MB/s (medians of 7 paired "
                "rounds); ratio %.2f (%.2f to %.2f)\n",
                name, median_of(ours), median_of(theirs), median_of(ratios), ratios.front(), ratios.back());
    std::vector<double> check_us;
    bool answered = true;
    on_core(core, [&] {
      for (int run = 0; run < 201; ++run) {
        const auto start = Clock::now();
        answered = rp::crypto::hmac_pair_known_answers(lanes) && answered;
        check_us.push_back(seconds_since(start) * 1e6);
      }
    });
    std::sort(check_us.begin(), check_us.end());
    std::printf("  its known-answer check: %.0f us (median of 201 runs; %.0f to %.0f)%s\n", median_of(check_us),
                check_us.front(), check_us.back(), answered ? "" : "; it FAILED: the process hashes with OpenSSL");
  }
}

// Removes a restored tree and flushes what is left to write, untimed, so the
// next run starts with a quiet disk.
void clear(const fs::path& path) {
  fs::remove_all(path);
  sync();
}

// Reads every file below `folder` once, untimed, so that a run reading that
// repository finds it in memory whatever ran before it: the runs then
// compare processing, not which one the page cache happened to keep.
void warm(const fs::path& folder) {
  std::vector<char> buffer(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// What a restore into `folder` cannot do without, on one core: handing the
// content's bytes to the file system, in new files of the data set's size
// and in writes of one chunk. Seconds of wall time, unflushed (a restore
// into tmpfs has nothing to flush).
double write_seconds(const Stored& stored, const fs::path& folder, int core) {
  double seconds = 0;
  on_core(core, [&] {
    fs::create_directories(folder);
    std::vector<char> chunk(kChunkSize);
    std::mt19937_64 rng(7);
    for (char& c : chunk) c = static_cast<char>(rng());
    const auto start = Clock::now();
    for (std::uint64_t written = 0, file = 0; written < stored.content; ++file) {
      const int fd = open((folder / ("file-" + std::to_string(file))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) std::exit(1);
      for (std::size_t in_file = 0; in_file < kFileSize && written < stored.content; in_file += kChunkSize) {
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::exit(1);
        written += chunk.size();
      }
      close(fd);
    }
    seconds = seconds_since(start);
  });
  clear(folder);
  return seconds;
}

// What verification cannot do without, on one core: reading every object
// file of the repository at `root` (in the page cache by then) into memory,
// one open, read and close each, into a buffer already faulted in. Seconds
// of wall time.
double read_seconds(const fs::path& root, int core) {
  double seconds = 0;
  on_core(core, [&] {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root / "objects")) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::vector<char> buffer(8u << 20, 1);
    const auto start = Clock::now();
    for (const fs::path& file : files) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::exit(1);
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
    }
    seconds = seconds_since(start);
  });
  return seconds;
}


// The many-small-files case: a generated tree standing in for a real system
// tree, `files` files in `folders` folders with seeded sizes (half under
// 4 KiB, nine in ten under 64 KiB, one in a thousand of 1 to 8 MiB, the rest
// spread evenly in logarithm between 64 KiB and 1 MiB; half the files
// compressible text), written to the disk and stored as the agent would
// store them, with a segmented manifest. Answers what was stored, with a
// sample of the compressible chunks' frames (every 64th) for the
// primitives' limit.
//
// With `tiny`, every file holds under 1 KiB and none is written to the disk:
// a point of many files whose cost is its per-file state, not its content.
Stored store_small_files(const fs::path& work, const rp::TargetRepository& repo, std::size_t files,
                         std::size_t folders, std::uint64_t seed, bool tiny = false) {
  struct Planned {
    std::string path;
    bool directory;
    std::size_t size;
  };
  std::mt19937_64 rng(seed);
  std::vector<Planned> plan;
  for (std::size_t d = 0; d < folders; ++d) {
    char name[48];
    std::snprintf(name, sizeof name, "tree/d%04zu", d);
    plan.push_back({name, true, 0});
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (std::size_t f = 0; f < files; ++f) {
    const double r = unit(rng);
    std::size_t size;
    if (tiny) {
      size = rng() % 1024;
    } else if (r < 0.5) {
      size = rng() % 4096;
    } else if (r < 0.9) {
      size = 4096 + rng() % (65536 - 4096);
    } else if (r < 0.999) {
      size = static_cast<std::size_t>(65536.0 * std::pow(16.0, unit(rng)));
    } else {
      size = (1u << 20) + rng() % (7u << 20);
    }
    char name[80];
    std::snprintf(name, sizeof name, "tree/d%04zu/f%06zu.%s", f % folders, f, f % 2 ? "bin" : "txt");
    plan.push_back({name, false, size});
  }
  plan.push_back({"tree", true, 0});
  std::sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) { return a.path < b.path; });

  const aw::AgentKeys writer = aw::derive_keys(secret());
  const auto k = keys();
  aw::ManifestRecord manifest;
  manifest.snapshot_id = "bench-small";
  manifest.source_id = "bench";
  manifest.created_at = "2026-01-02T03:04:05Z";
  std::vector<std::string> ids;
  Stored stored;
  std::size_t compressible_pieces = 0;
  auto store = [&](std::uint8_t kind, aw::IdLabel label, std::string_view plain, bool compress) {
    aw::SealOptions o;
    o.kind = kind;
    o.label = label;
    o.compress = compress;
    const std::string file = aw::seal_object(writer, plain, o);
    if (kind == 1) stored.ciphertext += file.size() - 72;
    const auto id_bytes = aw::content_id(writer, label, plain);
    const std::string id = vyr::hex::encode(id_bytes);
    auto put = repo.store_authenticated_encoded_object(k, kind, id, aw::sha256_hex(file), file);
    if (!put) {
      std::fprintf(stderr, "store: %s\n", put.error().message().c_str());
      std::exit(1);
    }
    return std::pair{id_bytes, aw::sha256_hex(file)};
  };
  for (const Planned& p : plan) {
    if (p.directory) {
      if (!tiny) fs::create_directories(work / "source" / p.path);
      manifest.entries.push_back({p.path, true, 0, 0, 0755, {}});
      continue;
    }
    const bool text = p.path.ends_with(".txt");
    const std::string data = vyr::bench::make_content(rng, p.size, text);
    if (!tiny) std::ofstream(work / "source" / p.path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    aw::EntryRecord entry{p.path, false, data.size(), 0, 0644, {}};
    for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
      const std::string_view piece = std::string_view(data).substr(at, kChunkSize);
      const auto id = store(1, aw::IdLabel::Chunk, piece, text).first;
      entry.chunks.push_back({id, static_cast<std::uint32_t>(piece.size())});
      ids.push_back(vyr::hex::encode(id));
      if (text) {
        stored.compressible += piece.size();
        if (compressible_pieces++ % 64 == 0) stored.sample_frames.push_back(aw::zstd_compress(piece, 3));
      }
    }
    stored.content += data.size();
    manifest.entries.push_back(std::move(entry));
  }
  // Segments of 1 MiB under an index, as the agent cuts a long manifest.
  const std::string json = aw::manifest_json(manifest);
  aw::IndexRecord index;
  index.snapshot_id = manifest.snapshot_id;
  index.source_id = manifest.source_id;
  index.created_at = manifest.created_at;
  index.total_entries = manifest.entries.size();
  index.total_canonical_length = json.size();
  index.canonical_sha256 = aw::sha256_hex(json);
  for (std::size_t at = 0; at < json.size(); at += kChunkSize) {
    const auto id = store(1, aw::IdLabel::Chunk, std::string_view(json).substr(at, kChunkSize), true).first;
    index.segment_ids.push_back(id);
    ids.push_back(vyr::hex::encode(id));
  }
  const auto [root_id, root_sha] = store(2, aw::IdLabel::ManifestIndex, aw::index_json(index), true);
  auto c = repo.commit_snapshot("bench-small", vyr::hex::encode(root_id), root_sha, ids, "2026-01-02T03:05:00+00:00");
  if (!c) {
    std::fprintf(stderr, "commit: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  std::printf("%zu files in %zu folders (seed %llu), %.1f MiB of content, %zu objects\n", files, folders,
              static_cast<unsigned long long>(seed), stored.content / 1048576.0, ids.size() + 1);
  return stored;
}

// bench_repository_store --memory [fewer files] [more files] [folder]
//
// Peak memory against its bar of 64 MiB: verification and restore with 8
// threads of a point of 4 MiB chunks (the largest the format allows; 16
// files of 16 MiB, half compressible), and of points of tiny files, `fewer`
// (100,000) and `more` (400,000) of them in 2,000 folders, with the growth
// between the two (bar 40 MiB) and its cost per file. Everything lives in
// `folder` (/dev/shm by default: the figures are memory, not the disk's pace).
int memory_case(int argc, char** argv) {
  const std::size_t fewer = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  const std::size_t more = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 400'000;
  const fs::path work = argc > 4 ? fs::path(argv[4]) : fs::path("/dev/shm/vyr-bench-memory");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<int> all = given_cores();
  if (all.empty()) return 1;
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("cores given: %zu; folder %s (%s); 8 threads throughout\n", all.size(), work.c_str(), fs_kind(work));
  struct Peaks {
    long verify = 0, restore = 0;
  };
  auto measure = [&](const fs::path& folder, const char* commit) {
    const std::string root = (folder / "repo").string();
    Peaks p;
    p.verify = run_inner(self, {"--verify", root, commit, "8"}, all).peak_kib;
    p.restore = run_inner(self, {"--restore", root, commit, (folder / "restored").string(), "8"}, all).peak_kib;
    fs::remove_all(folder / "restored");
    return p;
  };
  auto mib = [](long kib) { return kib / 1024.0; };

  const fs::path large = work / "large";
  fs::create_directories(large);
  {
    auto opened = rp::TargetRepository::open(large / "repo");
    if (!opened) return 1;
    store_source(large, *opened, 0.25, 4u << 20);
  }
  fs::remove_all(large / "source");
  const Peaks l = measure(large, kCommit);
  std::printf("4 MiB chunks: verify %.1f MiB, restore %.1f MiB (bar 64 MiB)\n", mib(l.verify), mib(l.restore));
  fs::remove_all(large);

  Peaks by_count[2];
  const std::size_t counts[2] = {fewer, more};
  for (int i = 0; i < 2; ++i) {
    const fs::path folder = work / ("files-" + std::to_string(counts[i]));
    fs::create_directories(folder);
    {
      auto opened = rp::TargetRepository::open(folder / "repo");
      if (!opened) return 1;
      store_small_files(folder, *opened, counts[i], 2'000, 42, true);
    }
    by_count[i] = measure(folder, "bench-small");
    std::printf("%zu files: verify %.1f MiB, restore %.1f MiB\n", counts[i], mib(by_count[i].verify),
                mib(by_count[i].restore));
    fs::remove_all(folder);
  }
  const double files = static_cast<double>(more - fewer);
  for (const auto& [what, a, b] : {std::tuple{"verify", by_count[0].verify, by_count[1].verify},
                                   std::tuple{"restore", by_count[0].restore, by_count[1].restore}}) {
    std::printf("%s from %zu to %zu files: %+.1f MiB (bar 40 MiB), %.0f bytes a file\n", what, fewer, more,
                mib(b - a), static_cast<double>(b - a) * 1024.0 / files);
  }
  fs::remove_all(work);
  return 0;
}

// bench_repository_store --small-files [files] [folders] [disk folder] [repeats] [seed]
//
// Verification and restore onto the disk of the many-small-files tree on one
// core (the last one given) and on all given, beside `restic check
// --read-data`, `restic restore` and `restic restore` followed by `sync` (the
// same durability as Vyr's restore, which forces every file to disk) of the
// same files, in the same run; files/s and MB/s, ratios, peak memory. Each
// run starts with the repository it reads in memory.
int small_files_case(int argc, char** argv) {
  const std::size_t files = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100'000;
  const std::size_t folders = std::max<std::size_t>(1, argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2'000);
  const fs::path work = argc > 4 ? fs::path(argv[4]) : fs::path("/var/tmp/vyr-bench-small");
  const int repeats = std::max(1, argc > 5 ? std::atoi(argv[5]) : 1);
  const std::uint64_t seed = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 42;
  if (system("command -v restic >/dev/null 2>&1") != 0) {
    std::fprintf(stderr,
                 "restic is not installed, so there is nothing to compare with: run scripts/bench-setup.sh "
                 "(apt-get install -y restic) first.\n");
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<int> all = given_cores();
  if (all.empty()) return 1;
  const std::vector<int> one = {all.back()};
  const std::size_t n = all.size();
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("cores given: %zu; disk folder %s (%s)\n", n, work.c_str(), fs_kind(work));
  auto opened = rp::TargetRepository::open(work / "repo");
  if (!opened) return 1;
  const Stored stored = store_small_files(work, *opened, files, folders, seed);
  const std::uint64_t content = stored.content;

  const fs::path password = work / "restic-password";
  std::ofstream(password) << "vyr benchmark only\n";
  auto with = [&](std::size_t procs) {
    return std::vector<std::pair<std::string, std::string>>{{"RESTIC_REPOSITORY", (work / "restic").string()},
                                                            {"RESTIC_PASSWORD_FILE", password.string()},
                                                            {"RESTIC_CACHE_DIR", (work / "restic-cache").string()},
                                                            {"GOMAXPROCS", std::to_string(procs)}};
  };
  run_child({"restic", "init", "--repository-version", "2", "--quiet"}, all, with(n));
  // Backed up from inside the source folder, so that it restores as tree/.
  run_child({"sh", "-c", "cd '" + (work / "source").string() + "' && restic backup --compression auto --quiet tree"},
            all, with(n));
  sync();

  const std::string root = (work / "repo").string();
  const fs::path dest = work / "restored";
  const std::vector<std::string> restic_restore = {"restic", "restore", "latest", "--target", dest.string(), "--quiet"};
  struct Mode {
    std::string name;
    std::vector<std::string> args;  // Vyr's inner mode, or restic's command line
    bool vyr;
    bool restores;
    bool then_sync = false;  // sync(2) after it, timed with it
  };
  const std::vector<Mode> modes = {
      {"verify", {"--verify", root, "bench-small", "0"}, true, false},
      {"restic check --read-data", {"restic", "check", "--read-data", "--quiet"}, false, false},
      {"restore to disk", {"--restore", root, "bench-small", dest.string(), "0"}, true, true},
      {"restic restore", restic_restore, false, true},
      {"restic restore + sync", restic_restore, false, true, true},
  };
  std::map<std::string, std::vector<Outcome>> runs;
  for (int round = 0; round < repeats; ++round) {
    for (const auto& [cores, set] : {std::pair{"1 core", one}, std::pair{"all cores", all}}) {
      for (const Mode& m : modes) {
        const std::size_t procs = set.size();
        warm(m.vyr ? work / "repo" : work / "restic");
        Outcome o = m.vyr ? run_inner(self, m.args, set) : run_child(m.args, set, with(procs));
        if (m.then_sync) {
          const auto start = Clock::now();
          sync();
          o.seconds += seconds_since(start);
        }
        runs[m.name + ", " + cores].push_back(o);
        if (m.restores) clear(dest);
      }
    }
  }
  std::map<std::string, Outcome> med;
  for (const auto& [what, list] : runs) med[what] = median(list);
  std::printf("\n%d run(s) each, medians\n%-36s %10s %8s %10s\n", repeats, "", "files/s", "MB/s", "peak RSS");
  for (const auto& [what, o] : med) {
    std::printf("%-36s %10.0f %8.1f %6.1f MiB\n", what.c_str(), static_cast<double>(files) / o.seconds,
                static_cast<double>(content) / o.seconds / 1e6, o.peak_kib / 1024.0);
  }
  auto ratio = [&](const std::string& a, const std::string& b) { return med[b].seconds / med[a].seconds; };
  for (const char* cores : {"1 core", "all cores"}) {
    const std::string c = std::string(", ") + cores;
    std::printf("%s: restore %.2fx restic restore + sync (bar 1.5x), %.2fx restic restore; verify %.2fx restic "
                "check --read-data (bar 3x)\n",
                cores, ratio("restore to disk" + c, "restic restore + sync" + c),
                ratio("restore to disk" + c, "restic restore" + c),
                ratio("verify" + c, "restic check --read-data" + c));
  }
  if (n > 1) {
    std::printf("%zu cores against 1: restore %.2fx, verify %.2fx (bar 1.6x)\n", n,
                ratio("restore to disk, all cores", "restore to disk, 1 core"),
                ratio("verify, all cores", "verify, 1 core"));
  }
  // What decryption, decompression and the identifiers' hashing (two
  // chunks at a time, as verification hashes them) alone need for this
  // tree on one core, with nothing read, opened or copied: no verification
  // on one core can be faster. The median of three, as the rates swing
  // from one measurement to the next.
  std::vector<double> limits;
  for (int i = 0; i < 3; ++i) {
    PrimitiveRates lanes;
    single_core_limit(stored, one.front(), "after the runs", &lanes);
    lanes.sha = two_lane_rate(one.front());
    limits.push_back(limit_of(stored, lanes));
  }
  const double lanes_limit = median_of(limits);
  auto mb_per_s = [&](const std::string& what) { return static_cast<double>(content) / med[what].seconds / 1e6; };
  std::printf("the limit with two-lane hashing: %.0f MB/s; verify, 1 core: %.0f%% of it; 3x restic check "
              "--read-data on 1 core would be %.0f%% of it\n",
              lanes_limit, 100.0 * mb_per_s("verify, 1 core") / lanes_limit,
              300.0 * mb_per_s("restic check --read-data, 1 core") / lanes_limit);
  if (std::getenv("VYR_BENCH_KEEP") == nullptr) fs::remove_all(work);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--verify") return inner_verify(argv[2], argv[3], argv[4]);
  if (argc == 6 && std::string(argv[1]) == "--restore") return inner_restore(argv[2], argv[3], argv[4], argv[5]);
  if (argc >= 2 && std::string(argv[1]) == "--small-files") return small_files_case(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--memory") return memory_case(argc, argv);

  const double gib = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::path("/var/tmp/vyr-bench-store");
  const fs::path shm = argc > 3 ? fs::path(argv[3]) : fs::path("/dev/shm/vyr-bench-store");
  const int repeats = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const char* before = std::getenv("VYR_BENCH_BEFORE");
  const std::vector<int> all = given_cores();
  if (all.empty()) return 1;
  // The last core given: the one-core figures then come from the same core
  // whether the run is given one core or several (`taskset -c 5` and
  // `taskset -c 4,5`).
  const std::vector<int> one = {all.back()};
  const std::size_t n = all.size();
  fs::remove_all(work);
  fs::remove_all(shm);
  fs::create_directories(work);
  fs::create_directories(shm);
  std::printf("cores given: %zu; disk folder %s (%s), tmpfs folder %s (%s)\n", n, work.c_str(), fs_kind(work),
              shm.c_str(), fs_kind(shm));

  auto opened = rp::TargetRepository::open(work / "repo");
  if (!opened) return 1;
  const Stored stored = store_source(work, *opened, gib);
  // The set-up's gigabytes on their way to the disk, not written back while
  // the limit is measured.
  sync();
  PrimitiveRates rates;
  const double limit = single_core_limit(stored, one.front(), "before the runs", &rates);
  std::printf("single-core limit: %.0f MB/s of content (core %d)\n", limit, one.front());
  // The same limit with the identifiers' SHA-256 counted at the rate of two
  // messages hashed at once, as this build reads chunks back, rather than at
  // openssl's one-message rate: what the one-core figures would be held to
  // if the limit knew of the faster hashing.
  PrimitiveRates lanes = rates;
  lanes.sha = two_lane_rate(one.front());
  const double lanes_limit = limit_of(stored, lanes);
  const char* lanes_kind = "";
  switch (rp::crypto::hmac_pair_lanes()) {
    case rp::crypto::PairLanes::none: lanes_kind = ", one after the other here"; break;
    case rp::crypto::PairLanes::sha_extensions: lanes_kind = ", SHA extensions"; break;
  }
  std::printf("SHA-256 of two chunks at once (this build's HMAC pair%s): %.0f MB/s; the limit with it: %.0f MB/s\n",
              lanes_kind, lanes.sha / 1e6, lanes_limit);
  pair_hashing_against_openssl(one.front());

  const std::string root = (work / "repo").string();
  // One restore to each place first, untimed: the first writer of a
  // gigabyte pays for reclaiming the page cache the set-up filled, and
  // every timed run (Vyr's and restic's) should find the same free memory.
  for (const fs::path& base : {shm, work}) {
    run_inner(self, {"--restore", root, kCommit, (base / "restored").string(), "0"}, all);
    clear(base / "restored");
  }
  // A restore's own limit adds to the primitives what the file system takes
  // to receive the bytes, timed beside them.
  const double tmpfs_write = write_seconds(stored, shm / "written", one.front());
  const double content_mb = static_cast<double>(stored.content) / 1e6;
  const double restore_limit = content_mb / (content_mb / limit + tmpfs_write);
  std::printf("writing the content into tmpfs on 1 core: %.0f MB/s; restore limit (primitives and writing): %.0f MB/s\n",
              content_mb / tmpfs_write, restore_limit);
  // Likewise reading the object files, for verification.
  const double object_read = read_seconds(work / "repo", one.front());
  const double verify_limit = content_mb / (content_mb / limit + object_read);
  std::printf("reading the object files on 1 core: %.0f MB/s of content; with the primitives: %.0f MB/s, %.0f%% of "
              "the single-core limit\n\n",
              content_mb / object_read, verify_limit, 100.0 * verify_limit / limit);
  struct Mode {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> cores;
    fs::path restored;    // cleared after each run
    bool paired = false;  // the limit is measured again after it
  };
  const fs::path shm_dest = shm / "restored";
  // The two one-core figures held to the limit come first, each followed by
  // a measurement of the limit (see below).
  std::vector<Mode> modes = {
      {"verify, 1 core", {"--verify", root, kCommit, "0"}, one, {}, true},
      {"restore to tmpfs, 1 core", {"--restore", root, kCommit, shm_dest.string(), "0"}, one, shm_dest, true},
      {"verify, all cores", {"--verify", root, kCommit, "0"}, all, {}},
      {"restore to tmpfs, all cores", {"--restore", root, kCommit, shm_dest.string(), "0"}, all, shm_dest}};
  for (const auto& [cores, set] : {std::pair{"1 core", one}, std::pair{"all cores", all}}) {
    modes.push_back({std::string("restore to disk, ") + cores,
                     {"--restore", root, kCommit, (work / "restored").string(), "0"}, set, work / "restored"});
  }
  modes.push_back({"restore to disk, 1 core, one writer",
                   {"--restore", root, kCommit, (work / "restored").string(), "1"}, one, work / "restored"});
  std::map<std::string, std::vector<Outcome>> runs, before_runs;
  // The limit drifts with the machine's other work (openssl's AES-GCM has
  // read anywhere from 2.4 to 4.4 GB/s here, within one run), so it is also
  // measured at the start of every round, in turns with the runs it is set
  // against; the median of those is shown beside the one measured before the
  // runs. The figures held to it are also paired with it: each run's rate
  // over the mean of the limits measured just before and just after it, the
  // median of the rounds' ratios.
  std::vector<double> round_limits;
  std::map<std::string, std::vector<double>> paired, before_paired;
  for (int round = 0; round < repeats; ++round) {
    const std::string when = "round " + std::to_string(round + 1);
    round_limits.push_back(single_core_limit(stored, one.front(), when.c_str()));
    double limit_before = round_limits.back();
    for (const Mode& m : modes) {
      runs[m.name].push_back(run_inner(self, m.args, m.cores));
      if (!m.restored.empty()) clear(m.restored);
      if (before != nullptr) {
        before_runs[m.name].push_back(run_inner(before, m.args, m.cores));
        if (!m.restored.empty()) clear(m.restored);
      }
      if (!m.paired) continue;
      const double limit_after = single_core_limit(stored, one.front(), (when + ", after " + m.name).c_str());
      const double around = (limit_before + limit_after) / 2;
      paired[m.name].push_back(content_mb / runs[m.name].back().seconds / around);
      if (before != nullptr) before_paired[m.name].push_back(content_mb / before_runs[m.name].back().seconds / around);
      limit_before = limit_after;
    }
  }
  std::sort(round_limits.begin(), round_limits.end());
  const double round_limit = median_of(round_limits);
  std::map<std::string, Outcome> vyr, vyr_before;
  for (const auto& [what, list] : runs) vyr[what] = median(list);
  for (const auto& [what, list] : before_runs) vyr_before[what] = median(list);

  // restic on the same files.
  std::map<std::string, Outcome> peer;
  const bool have_restic = system("command -v restic >/dev/null 2>&1") == 0;
  if (have_restic) {
    const fs::path password = work / "restic-password";
    std::ofstream(password) << "vyr benchmark only\n";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"RESTIC_REPOSITORY", (work / "restic").string()},
        {"RESTIC_PASSWORD_FILE", password.string()},
        {"RESTIC_CACHE_DIR", (work / "restic-cache").string()}};
    auto with = [&](std::size_t procs) {
      auto e = env;
      e.emplace_back("GOMAXPROCS", std::to_string(procs));
      return e;
    };
    run_child({"restic", "init", "--repository-version", "2", "--quiet"}, all, with(n));
    const Outcome backup = run_child({"restic", "backup", "--compression", "auto", "--quiet",
                                      (work / "source").string()},
                                     all, with(n));
    std::string version = run_child({"restic", "version"}, one).out;
    if (!version.empty() && version.back() == '\n') version.pop_back();
    std::printf("%s: backup on all cores in %.1f s\n", version.c_str(), backup.seconds);
    std::map<std::string, std::vector<Outcome>> peer_runs;
    for (int round = 0; round < repeats; ++round) {
      peer_runs["verify, 1 core"].push_back(run_child({"restic", "check", "--read-data", "--quiet"}, one, with(1)));
      peer_runs["verify, all cores"].push_back(
          run_child({"restic", "check", "--read-data", "--quiet"}, all, with(n)));
      for (const auto& [where, base] : {std::pair{"tmpfs", shm}, std::pair{"disk", work}}) {
        const std::string dest = (base / "restored").string();
        for (const auto& [cores, set, procs] :
             {std::tuple{"1 core", one, std::size_t{1}}, std::tuple{"all cores", all, n}}) {
          peer_runs[std::string("restore to ") + where + ", " + cores].push_back(
              run_child({"restic", "restore", "latest", "--target", dest, "--quiet"}, set, with(procs)));
          clear(dest);
        }
      }
    }
    for (const auto& [what, list] : peer_runs) peer[what] = median(list);
  } else {
    std::printf("restic is not installed: no peer figures\n");
  }

  const double content = static_cast<double>(stored.content);
  auto mbs = [&](const Outcome& o) { return content / o.seconds / 1e6; };
  std::printf("\n%d run(s) each, medians%s\n", repeats, before != nullptr ? "; before: VYR_BENCH_BEFORE" : "");
  std::printf("single-core limit: %.0f MB/s before the runs, median %.0f MB/s of the rounds (%.0f to %.0f); \"of\n"
              "limit\" is to the first, \"of rounds'\" to the second\n",
              limit, round_limit, round_limits.front(), round_limits.back());
  std::printf("%-38s %8s %8s %8s %9s %10s %12s %10s", "", "MB/s", "of limit", "of rounds'", "restic", "vyr/restic",
              "peak RSS", "restic RSS");
  if (before != nullptr) std::printf(" %8s %8s %12s", "before", "after/bf", "before RSS");
  std::printf("\n");
  for (const auto& [what, o] : vyr) {
    std::printf("%-38s %8.0f %7.0f%% %9.0f%%", what.c_str(), mbs(o), 100.0 * mbs(o) / limit,
                100.0 * mbs(o) / round_limit);
    std::string key = what;
    if (key.ends_with(", one writer")) key.resize(key.size() - 12);
    auto p = peer.find(key);
    if (p != peer.end()) {
      std::printf(" %9.0f %9.2fx", mbs(p->second), mbs(o) / mbs(p->second));
    } else {
      std::printf(" %9s %10s", "-", "-");
    }
    std::printf(" %8.1f MiB", o.peak_kib / 1024.0);
    if (p != peer.end()) {
      std::printf(" %6.1f MiB", p->second.peak_kib / 1024.0);
    } else if (before != nullptr) {
      std::printf(" %10s", "-");
    }
    auto b = vyr_before.find(what);
    if (b != vyr_before.end()) {
      std::printf(" %8.0f %7.2fx %8.1f MiB", mbs(b->second), mbs(o) / mbs(b->second), b->second.peak_kib / 1024.0);
    }
    std::printf("\n");
  }

  // The bars, as ratios measured in this run.
  auto ratio_to_peer = [&](const std::string& what) {
    auto p = peer.find(what);
    return p == peer.end() ? 0.0 : mbs(vyr[what]) / mbs(p->second);
  };
  long peak = 0;
  for (const auto& [what, o] : vyr) peak = std::max(peak, o.peak_kib);
  std::printf("\nrestore to disk vs restic restore: 1 core %.2fx, all cores %.2fx (bar 2x)\n",
              ratio_to_peer("restore to disk, 1 core"), ratio_to_peer("restore to disk, all cores"));
  std::printf("restore to tmpfs, 1 core: %.0f%% of the single-core limit (bar 85%%; %.0f%% of the rounds' limit), "
              "%.0f%% of the restore limit\n",
              100.0 * mbs(vyr["restore to tmpfs, 1 core"]) / limit,
              100.0 * mbs(vyr["restore to tmpfs, 1 core"]) / round_limit,
              100.0 * mbs(vyr["restore to tmpfs, 1 core"]) / restore_limit);
  std::printf("  (writing the bytes alone takes %.2f s per GiB on that core: with nothing else at all, a restore\n"
              "  into tmpfs on one core reaches at most %.0f%% of the single-core limit)\n",
              tmpfs_write / (content / 1073741824.0), 100.0 * restore_limit / limit);
  if (n > 1) {
    std::printf("restore to tmpfs, all %zu cores (not one): %.0f MB/s, %.0f%% of the single-core limit (%.0f%% of "
                "the rounds')\n",
                n, mbs(vyr["restore to tmpfs, all cores"]), 100.0 * mbs(vyr["restore to tmpfs, all cores"]) / limit,
                100.0 * mbs(vyr["restore to tmpfs, all cores"]) / round_limit);
  }
  std::printf("verify, 1 core: %.0f%% of the single-core limit (bar 95%%; %.0f%% of the rounds' limit)\n",
              100.0 * mbs(vyr["verify, 1 core"]) / limit, 100.0 * mbs(vyr["verify, 1 core"]) / round_limit);
  for (const auto& [what, ratios] : paired) {
    std::string each;
    for (double r : ratios) each += (each.empty() ? "" : ", ") + std::to_string(std::lround(100 * r)) + "%";
    std::printf("%s, paired with the limit around each run: %.0f%% (median of %s)", what.c_str(),
                100.0 * median_of(ratios), each.c_str());
    auto b = before_paired.find(what);
    if (b != before_paired.end()) std::printf("; before: %.0f%%", 100.0 * median_of(b->second));
    std::printf("\n");
  }
  std::printf("against the limit with two-lane hashing (%.0f MB/s): verify, 1 core %.0f%%; restore to tmpfs, 1 core "
              "%.0f%%\n",
              lanes_limit, 100.0 * mbs(vyr["verify, 1 core"]) / lanes_limit,
              100.0 * mbs(vyr["restore to tmpfs, 1 core"]) / lanes_limit);
  std::printf("verify, %zu cores: %.2f x the 1-core figure = %.2f x N (bar 0.8 x N)\n", n,
              mbs(vyr["verify, all cores"]) / mbs(vyr["verify, 1 core"]),
              mbs(vyr["verify, all cores"]) / mbs(vyr["verify, 1 core"]) / static_cast<double>(n));
  std::printf("restore to disk: %.2f x the former one-writer way on 1 core\n",
              mbs(vyr["restore to disk, 1 core"]) / mbs(vyr["restore to disk, 1 core, one writer"]));
  std::printf("peak memory of Vyr in every mode: %.1f MiB (bar 64 MiB)\n", peak / 1024.0);

  if (std::getenv("VYR_BENCH_KEEP") == nullptr) {
    fs::remove_all(work);
    fs::remove_all(shm);
  }
  return 0;
}
