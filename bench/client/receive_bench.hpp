/*
 * Prepares both ends of a receive measurement and supplies the timing and memory probes used
 * around it. seal_point writes encrypted objects to disk and returns a Sealed that indexes them,
 * while BenchTarget registers one identity with the relay and builds the matching configuration,
 * secret store and client. The same secret has to go to both, since the target's keys must open
 * what the writer sealed. A caller then announces the objects and the commit through the upload
 * methods, after fresh_repository when the cycle must start from nothing. A failed step ends the
 * process through need, so no figure is printed from a broken setup.
 */
#pragma once
// What the receive benchmarks share: a recovery point of incompressible
// files (chunks of 0.5 to 1.5 MiB) sealed by the agent-side writer, the fake
// relay on loopback with the target registered, and the target's identity,
// configuration and client, with the point handed to the relay as an agent
// uploads it.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/rendezvous.hpp"
#include "vyr/test_support/fake_relay.hpp"

namespace vyr::bench {

namespace fs = std::filesystem;
namespace aw = vyr::agent_writer;
namespace rp = vyr::repository;
using json::Json;
using Clock = std::chrono::steady_clock;

// These identifiers must agree wherever they appear below: the device registration, the target
// configuration, the object records and the commit.
inline constexpr const char* kDevice = "dev_target_bench_000000000";
inline constexpr const char* kAgent = "dev_agent_bench_0000000000";
inline constexpr const char* kRepository = "repo_bench_0001";
inline constexpr const char* kTenant = "tenant-1";
inline constexpr std::uint64_t kMiB = 1 << 20;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Fixed bytes, so the same base gives the same key on each call. Base 5 gives 5, 12, 19 and so on
// up to 5 + 31 * 7 = 222; from base 39 the last values wrap modulo 256.
inline std::array<std::uint8_t, 32> fill(std::uint8_t base) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i * 7);
  return s;
}

// Peak resident memory of this process since the last reset, in MiB; the
// reset starts a new measurement for the next phase. Freed heap (a sealed
// point's sources) goes back to the system first, or it would count as the
// phase's.
inline void reset_peak() {
  ::malloc_trim(0);
  // The temporary stream is flushed and closed at the end of this statement, so the kernel has the
  // reset before the function returns. The peak restarts at the current resident size, not at
  // zero.
  std::ofstream("/proc/self/clear_refs") << "5";
}
inline long peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this figure in kB. strtol skips the padding after the six-character label
    // and stops at the unit; the division rounds down, so 2047 kB reads as 1 MiB.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  // Without the line in the status file the result is -1, which cannot be mistaken for a real
  // peak.
  return -1;
}

// Callers dereference their results straight after this check, so it must not return on failure.
// std::exit does not run the destructors of the callers' local objects.
inline void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

// Sorts its own copy, so the caller's order survives. An even count averages the middle pair: 10,
// 1, 3, 2 sorts to 1, 2, 3, 10 and gives 2.5. An empty list gives 0.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Sealed {
  fs::path folder;  // objects/xx/<id>.vyrobj
  std::string manifest_id, manifest_sha256;
  std::vector<std::string> object_ids;  // manifest included
  // Has an entry for each of object_ids, which lets callers look kinds up with at().
  std::map<std::string, std::string> kinds;
  // Counts the files' content before sealing, not the size of the objects on disk.
  std::uint64_t bytes = 0;
};

// Must match the layout write_objects leaves: an identifier starting with "ab" lies in objects/ab.
inline fs::path object_file(const fs::path& root, const std::string& id) {
  return root / "objects" / id.substr(0, 2) / (id + ".vyrobj");
}

// A file that cannot be opened comes back as an empty string, not as an error.
inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `size` bytes of incompressible files, one chunk each, sealed into `out`.
inline Sealed seal_point(const fs::path& out, const std::array<std::uint8_t, 32>& secret, std::uint64_t size,
                         std::uint64_t seed = 42) {
  // The fixed seed repeats the same lengths and bytes from run to run of one build, so rounds and
  // runs stay comparable.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> length(512 * 1024, 3 * 512 * 1024);
  aw::PointSpec spec;
  spec.compress = false;
  // 2 MiB is above the longest file (1.5 MiB), which is what keeps each file to a single chunk.
  spec.chunk_size = 2 << 20;
  spec.entries.push_back({"data", true, "", 0755, 0});
  std::uint64_t total = 0;
  // Stops once the total reaches the requested size, so the point overshoots by less than one
  // file. 1 GiB takes about 1024 files, as they average 1 MiB.
  for (int i = 0; total < size; ++i) {
    std::string content(length(rng), '\0');
    // Fills whole 8-byte words only; up to seven bytes at the end stay zero.
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + at, &v, 8);
    }
    // Counted before the content is moved into the entry below, after which its size could not be
    // relied on.
    total += content.size();
    char name[32];
    std::snprintf(name, sizeof name, "data/f%05d", i);
    spec.entries.push_back({name, false, std::move(content), 0644, 0});
  }
  const auto point = aw::build_recovery_point(aw::derive_keys(secret), spec);
  aw::write_objects(point, out);
  Sealed s{out, point.manifest_id, point.manifest_sha256, point.object_ids, {}, total};
  for (const auto& id : point.object_ids) {
    // Segments of the manifest count as manifests too, not just the object the commit names.
    const bool manifest = id == point.manifest_id || std::find(point.segment_ids.begin(), point.segment_ids.end(),
                                                               id) != point.segment_ids.end();
    s.kinds[id] = manifest ? "manifest" : "chunk";
  }
  return s;
}

// The relay, the target's identity (in memory or in the Secret Service),
// its configuration and a client; the repository root under `dir`.
class BenchTarget {
 public:
  BenchTarget(const fs::path& dir, const std::array<std::uint8_t, 32>& secret, bool keyring) : dir_(dir) {
    // The private halves go into the secret store and the public halves to both the relay and the
    // configuration. All of them must derive from these two seeds.
    const auto seed = fill(1);
    const auto encryption = fill(3);
    relay_.add_device({{"deviceId", kDevice},
                       {"signingPublicKey", base64url::encode(relay::SigningKey::from_seed(seed)->public_key())},
                       {"role", "target"},
                       {"tenantId", kTenant},
                       {"repositoryId", kRepository},
                       {"encryptionPublicKey", base64url::encode(*relay::rendezvous_public_key(encryption))}});
    if (keyring) {
      backing_ = std::make_unique<platform::KeyringSecretStore>();
    } else {
      backing_ = std::make_unique<platform::MemorySecretStore>();
    }
    secrets_ = std::make_unique<client::TargetSecretStore>(*backing_);
    need(secrets_->put(seed, encryption, secret).ok(), "storing the identity");

    config_.schema = "vyr.target-config.v1";
    config_.device_id = kDevice;
    config_.tenant_id = kTenant;
    config_.repository_id = kRepository;
    config_.signing_public_key = base64url::encode(relay::SigningKey::from_seed(seed)->public_key());
    config_.encryption_public_key = base64url::encode(*relay::rendezvous_public_key(encryption));
    config_.api_origin = relay_.api_origin();
    config_.connect_origin = relay_.connect_origin();
    config_.service_key_id = "svc-test-1";
    config_.repository_path = dir / "target";
    config_.enrolled_at = "2026-03-01T12:00:00+00:00";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "home" / "data").c_str(), 1);
    relay_.order("/evidence-path", Json{{"path", (dir / "none").string()}});

    auto pin = client::TargetClient::load_trust(relay_.pin_file());
    need(pin.ok(), "the trust pin");
    client::ClientOptions options;
    options.ca_file = relay_.ca_file();
    auto made = client::TargetClient::create(relay_.api_origin(), relay_.connect_origin(), *pin, options);
    need(made.ok(), "the client");
    client_ = std::make_unique<client::TargetClient>(std::move(made).value());
  }

  test_support::FakeRelay& relay() { return relay_; }
  const client::TargetClient& client() const { return *client_; }
  const client::TargetSecretStore& secrets() const { return *secrets_; }
  const client::TargetConfig& config() const { return config_; }

  // An empty repository root, as enrolment leaves it.
  void fresh_repository() {
    // Deletes all that earlier rounds received, so no object is already present when the next
    // cycle is timed.
    fs::remove_all(config_.repository_path);
    need(rp::TargetRepository::open(config_.repository_path).ok(), "the target repository");
  }

  // The point's objects, each read from its file when downloaded.
  void upload_objects(const Sealed& point) {
    Json objects = Json::array();
    for (const auto& id : point.object_ids) {
      const fs::path file = object_file(point.folder, id);
      // Read here only for the length and digest in the record. The relay is given the path, so
      // the sealed files must stay in place until the downloads are over.
      const std::string bytes = read_all(file);
      objects.push_back({{"record",
                          {{"contentId", id}, {"kind", point.kinds.at(id)}, {"encodedLength", bytes.size()},
                           {"sha256", *sha256_hex(bytes)}, {"repositoryId", kRepository},
                           {"senderDeviceId", kAgent}, {"targetDeviceId", kDevice},
                           {"receivedAt", "2026-03-01T10:00:00Z"}, {"expiresAt", "2036-03-08T10:00:00Z"}}},
                         {"file", file.string()}});
    }
    relay_.order("/relay-objects", {{"objects", objects}});
  }
  // The commit naming them, under a relay commit identifier.
  void upload_commit(const Sealed& point, const std::string& commit_id) {
    std::vector<std::string> others;
    for (const auto& id : point.object_ids) {
      // The manifest has its own field in the commit, so it is left out here; its segments stay in
      // the list.
      if (id != point.manifest_id) others.push_back(id);
    }
    relay_.order("/relay-commit", {{"value",
                                    {{"id", commit_id},
                                     {"repositoryId", kRepository},
                                     {"agentDeviceId", kAgent},
                                     {"targetDeviceId", kDevice},
                                     {"manifestId", point.manifest_id},
                                     {"manifestSha256", point.manifest_sha256},
                                     {"objectIds", others},
                                     {"createdAt", "2026-03-01T10:00:00Z"}}}});
  }

  // A relay commit identifier: "cmt_", letters, digits, "_"; 30 bytes.
  static std::string commit_id(int n) {
    // A distinct number gives a distinct commit: 7 becomes cmt_bench_point_0007_abcdefghij. The
    // buffer has room for the widest int.
    char text[40];
    std::snprintf(text, sizeof text, "cmt_bench_point_%04d_abcdefghij", n);
    return text;
  }

 private:
  fs::path dir_;
  test_support::FakeRelay relay_;
  // Declared before secrets_, which is built on it, so that it is destroyed after it.
  std::unique_ptr<platform::SecretStore> backing_;
  std::unique_ptr<client::TargetSecretStore> secrets_;
  client::TargetConfig config_;
  std::unique_ptr<client::TargetClient> client_;
};

}  // namespace vyr::bench
