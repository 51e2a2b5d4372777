// Run by hand:
//
//   build/release/bin/bench_remote_replica [GiB] [work folder]
//
// The remote replica's sync against `cp -a` of the same files onto the same
// disk, in the same run: a target repository of about 1 GiB (one recovery
// point, files of 16 MiB sealed by the agent-side writer) is copied,
// alternately and each in a fresh process, by sync_remote_replica (this
// program's --sync mode: the copy, each file forced to disk, and the proof
// that reads every copied object back and authenticates it) and by
// `cp -a` of the repository folder, each into an empty folder beside the
// repository; between runs the copy is removed and the disk flushed,
// untimed. `cp -a` forces nothing to disk, so it is also timed followed by
// `sync`. Both are wall time from start to exit; the goal is a sync within
// 2x of `cp -a`.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sealed_point.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/remote/replica.hpp"

namespace {

namespace fs = std::filesystem;
using vyr::bench::fail;
using vyr::bench::seed;
using vyr::bench::clear;
using vyr::bench::median;
using vyr::bench::timed;

constexpr const char* kCommit = "cmt_bench_remote_replica_00000001";

void enrol(const fs::path& state, const fs::path& repository) {
  fs::create_directories(state);
  vyr::client::TargetConfig c;
  c.schema = "vyr.target-config.v1";
  c.device_id = "dev_target_bench_replica_01";
  c.tenant_id = "tenant-bench";
  c.repository_id = "repo_bench_replica";
  c.signing_public_key = "AAAA";
  c.encryption_public_key = "AAAA";
  c.api_origin = "https://api.relay.vyr.example";
  c.connect_origin = "https://connect.relay.vyr.example";
  c.service_key_id = "svc-bench-1";
  c.repository_path = repository;
  c.enrolled_at = "2026-01-01T00:00:00+00:00";
  if (!vyr::client::config::save_atomic(state / "config.json", c)) fail("cannot write config.json");
}

// One sync in this process, its keys from a store of its own.
int run_sync(const char* settings, const char* config) {
  vyr::platform::MemorySecretStore memory;
  const vyr::client::TargetSecretStore secrets(memory);
  if (!secrets.put(seed(1), seed(3), seed(5))) fail("cannot hold the identity");
  auto synced = vyr::remote::sync_remote_replica(settings, config, secrets);
  if (!synced) fail(synced.error());
  if (synced->settings.last_replication->recovery_points != 1) fail("the replica lists no recovery point");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--sync") return run_sync(argv[2], argv[3]);
  const double gib = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const fs::path work = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) / "vyr-bench-remote-replica";
  fs::remove_all(work);
  const fs::path repository = work / "repository", state = work / "state", drive = work / "drive";
  const std::uint64_t content = vyr::bench::make_point(work, repository, gib, kCommit);
  std::uint64_t bytes = 0, files = 0;
  for (const auto& e : fs::recursive_directory_iterator(repository)) {
    if (e.is_regular_file()) {
      bytes += e.file_size();
      ++files;
    }
  }
  std::printf("repository: %llu files, %.1f MiB (content %.1f MiB)\n", static_cast<unsigned long long>(files),
              bytes / 1048576.0, content / 1048576.0);
  enrol(state, repository);
  const fs::path settings = state / "replication.json";
  const fs::path replica = drive / std::string(vyr::remote::kRemoteReplicaFolder);
  fs::create_directories(drive);
  if (!vyr::remote::configure_remote_replica(drive.string(), settings)) fail("cannot configure the replica");
  const std::string configured = [&] {
    std::ifstream in(settings, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  const vyr::process::Command sync_command{fs::read_symlink("/proc/self/exe"),
                                           {"--sync", settings.string(), (state / "config.json").string()},
                                           {},
                                           {}};
  const vyr::process::Command copy{"/bin/cp", {"-a", repository.string(), replica.string()}, {}, {}};
  const vyr::process::Command copy_synced{
      "/bin/sh", {"-c", "cp -a \"$0\" \"$1\" && sync", repository.string(), replica.string()}, {}, {}};
  // Each run starts from the configured settings and an empty drive.
  auto reset = [&] {
    clear(drive);
    std::ofstream(settings, std::ios::binary) << configured;
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
  };
  reset();
  timed(sync_command);  // warm-up, untimed; the repository is then in the page cache for both
  std::vector<double> s, c, cs;
  for (int round = 0; round < 3; ++round) {
    reset();
    s.push_back(timed(sync_command));
    reset();
    c.push_back(timed(copy));
    reset();
    cs.push_back(timed(copy_synced));
    std::printf("round %d: sync_remote_replica %.2f s, cp -a %.2f s, cp -a && sync %.2f s\n", round, s.back(),
                c.back(), cs.back());
  }
  const double ms = median(s), mc = median(c), mcs = median(cs);
  std::printf("median: sync_remote_replica %.2f s (%.0f MiB/s), cp -a %.2f s, cp -a && sync %.2f s\n", ms,
              bytes / 1048576.0 / ms, mc, mcs);
  std::printf("ratio sync_remote_replica / cp -a: %.2f (goal <= 2); / (cp -a && sync): %.2f\n", ms / mc, ms / mcs);
  fs::remove_all(work);
  return 0;
}
