// Run by hand, inside a private keyring session:
//
//   testing/keyring/with-keyring.sh build/release/bin/bench_remote_restore [GiB] [work folder]
//
// The desktop's whole restore of a remote recovery point against the
// receiver's own, in the same run on the same point: a source folder of
// about 1 GiB (files of 16 MiB, half compressible text, half random) is
// sealed by the agent-side writer straight into a target repository and
// committed, with acknowledged evidence and the identity in the keyring.
// Then, alternately and each in a fresh process, `vyr-target restore` and
// restore_remote_snapshot (this program's --desktop mode) restore it onto
// the disk; the restored tree is removed and the disk flushed, untimed,
// between runs. Both are timed in wall time from start to exit; the
// desktop's should be within 1.1x of the receiver's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../repository/bench_support.hpp"
#include "sealed_point.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/process.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/remote/recovery_points.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/state/evidence.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCommit = "cmt_bench_desktop_restore_00000001";
constexpr const char* kRepositoryId = "repo_bench_desktop";
constexpr const char* kKeyId = "svc-bench-1";

using vyr::bench::bin_dir;
using vyr::bench::fail;
using vyr::bench::seed;
using vyr::bench::clear;
using vyr::bench::median;
using vyr::bench::timed;

// config.json, a trust pin of its own and the identity: what both restores
// read before they touch the repository.
void enrol(const fs::path& state, const fs::path& repository, vyr::platform::SecretStore& store) {
  auto key = vyr::relay::SigningKey::from_seed(seed(1));
  const std::string pin = "{\"schema\":\"vyr.service-trust.v1\",\"algorithm\":\"Ed25519\",\"keyId\":\"" +
                          std::string(kKeyId) + "\",\"publicKey\":\"" + vyr::base64url::encode(key->public_key()) +
                          "\"}";
  fs::create_directories(state);
  std::ofstream(state / "trust-v1.json") << pin;
  vyr::client::TargetConfig c;
  c.schema = "vyr.target-config.v1";
  c.device_id = "dev_target_bench_restore_01";
  c.tenant_id = "tenant-bench";
  c.repository_id = kRepositoryId;
  c.signing_public_key = vyr::base64url::encode(key->public_key());
  c.encryption_public_key = c.signing_public_key;
  c.api_origin = "https://api.relay.vyr.example";
  c.connect_origin = "https://connect.relay.vyr.example";
  c.service_key_id = kKeyId;
  c.repository_path = repository;
  c.enrolled_at = "2026-01-01T00:00:00+00:00";
  if (!vyr::client::config::save_atomic(state / "config.json", c)) fail("cannot write config.json");
  const vyr::client::TargetSecretStore secrets(store);
  if (!secrets.put(seed(1), seed(3), seed(5))) fail("the keyring refused the identity (run under with-keyring.sh)");
  vyr::repository::SnapshotVerification v{kCommit, 1, 0, 0, 0, 0};
  auto record = vyr::state::AgentVerificationEvidence::verified("dev_agent_bench_restore_01", kRepositoryId, kCommit,
                                                                "2026-01-02T04:00:00Z", v, "acknowledged");
  auto path = vyr::state::evidence::default_path();
  if (!record || !path || !vyr::state::evidence::save_latest(*path, *record)) fail("cannot write the evidence");
}

int desktop_restore(const char* config, const char* destination) {
  vyr::platform::KeyringSecretStore keyring;
  auto restored = vyr::remote::restore_remote_snapshot(config, vyr::client::TargetSecretStore(keyring), std::nullopt,
                                                       destination);
  if (!restored) fail(restored.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--desktop") return desktop_restore(argv[2], argv[3]);
  const double gib = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const fs::path work = fs::path(argc > 2 ? argv[2] : fs::temp_directory_path().string()) / "vyr-bench-remote-restore";
  fs::remove_all(work);
  const fs::path repository = work / "repository", state = work / "state", out = work / "out";
  const std::uint64_t content = vyr::bench::make_point(work, repository, gib, kCommit);
  vyr::platform::KeyringSecretStore keyring;
  enrol(state, repository, keyring);

  const vyr::process::Command receiver{bin_dir() / "vyr-target",
                                       {"restore", "--destination", (out / "restored").string(), "--state",
                                        state.string(), "--trust", (state / "trust-v1.json").string()},
                                       {},
                                       {}};
  const vyr::process::Command desktop{fs::read_symlink("/proc/self/exe"),
                                      {"--desktop", (state / "config.json").string(), out.string()},
                                      {},
                                      {}};
  // One of each first, untimed; the desktop's tree is checked against the
  // source.
  clear(out);
  timed(desktop);
  for (const auto& e : fs::directory_iterator(out)) {
    auto diff = vyr::process::run_capture(
        {"/usr/bin/diff", {"-r", "--brief", (e.path() / "data").string(), (work / "source/data").string()}, {}, {}});
    if (!diff || !diff->exit.success()) fail("the restored tree differs from the source");
  }
  std::vector<double> r, d;
  for (int round = 0; round < 3; ++round) {
    clear(out);
    r.push_back(timed(receiver));
    clear(out);
    d.push_back(timed(desktop));
  }
  clear(out);
  const double mb = content / 1e6;
  std::printf("vyr-target restore:      %.2f s  (%.0f MB/s), median of 3\n", median(r), mb / median(r));
  std::printf("restore_remote_snapshot: %.2f s  (%.0f MB/s), median of 3\n", median(d), mb / median(d));
  std::printf("desktop / receiver: %.3f (limit 1.1)\n", median(d) / median(r));
  vyr::client::TargetSecretStore(keyring).clear();
  fs::remove_all(work);
  return 0;
}
