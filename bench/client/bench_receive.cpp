// Run by hand: one receive cycle of a 1 GiB recovery point (chunks of 0.5 to
// 1.5 MiB) through the fake relay on loopback, timed whole (transfer, store,
// staging verification, commit and acknowledgement) with its peak memory,
// beside same-run references: T, every object downloaded through the same
// client and dropped; S, the repository's own store of those bytes from
// memory; V, verify_snapshot of the point. The cycle should take at most
// T + 1.2 x (S + V).
//
//   bench_client_receive [--keyring]
//
// --keyring keeps the identity in the Secret Service (run it under
// testing/keyring/with-keyring.sh); otherwise in memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>

#include "vyr/test_support/fake_relay.hpp"
#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace {

namespace fs = std::filesystem;
namespace aw = vyr::agent_writer;
namespace rp = vyr::repository;
using namespace vyr::client;
using vyr::json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "dev_target_bench_000000000";
constexpr const char* kAgent = "dev_agent_bench_0000000000";
constexpr const char* kRepository = "repo_bench_0001";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::array<std::uint8_t, 32> fill(std::uint8_t base) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + i * 7);
  return s;
}

// Peak resident memory since the last reset, in MiB; the reset starts a new
// measurement for the next phase.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}

void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::exit(1);
  }
}

struct Sealed {
  std::string manifest_id, manifest_sha256;
  std::vector<std::string> object_ids;  // manifest included
  std::map<std::string, std::string> kinds;
  std::uint64_t bytes = 0;
};

// 1 GiB of incompressible files, one chunk each, sealed into `out`.
Sealed seal_point(const fs::path& out, const std::array<std::uint8_t, 32>& secret) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::size_t> size(512 * 1024, 3 * 512 * 1024);
  aw::PointSpec spec;
  spec.compress = false;
  spec.chunk_size = 2 << 20;
  spec.entries.push_back({"data", true, "", 0755, 0});
  std::uint64_t total = 0;
  for (int i = 0; total < (std::uint64_t{1} << 30); ++i) {
    std::string content(size(rng), '\0');
    for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + at, &v, 8);
    }
    total += content.size();
    char name[32];
    std::snprintf(name, sizeof name, "data/f%05d", i);
    spec.entries.push_back({name, false, std::move(content), 0644, 0});
  }
  const auto point = aw::build_recovery_point(aw::derive_keys(secret), spec);
  aw::write_objects(point, out);
  Sealed s{point.manifest_id, point.manifest_sha256, point.object_ids, {}, total};
  for (const auto& id : point.object_ids) {
    const bool manifest = id == point.manifest_id || std::find(point.segment_ids.begin(), point.segment_ids.end(), id) != point.segment_ids.end();
    s.kinds[id] = manifest ? "manifest" : "chunk";
  }
  return s;
}

fs::path object_file(const fs::path& root, const std::string& id) {
  return root / "objects" / id.substr(0, 2) / (id + ".vyrobj");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const bool keyring = argc > 1 && std::string(argv[1]) == "--keyring";
  vyr::test_support::TempDir dir;
  const auto secret = fill(5);
  std::printf("sealing 1 GiB ...\n");
  std::fflush(stdout);
  const Sealed point = seal_point(dir.path() / "sealed", secret);
  std::printf("%zu objects, %.0f MiB of content\n", point.object_ids.size(), point.bytes / 1048576.0);

  vyr::test_support::FakeRelay relay;
  const auto seed = fill(1);
  const auto encryption = fill(3);
  relay.add_device({{"deviceId", kDevice}, {"signingPublicKey", vyr::base64url::encode(vyr::relay::SigningKey::from_seed(seed)->public_key())},
                    {"role", "target"}, {"tenantId", "tenant-1"}, {"repositoryId", kRepository},
                    {"encryptionPublicKey", vyr::base64url::encode(*vyr::relay::rendezvous_public_key(encryption))}});
  std::unique_ptr<vyr::platform::SecretStore> backing;
  if (keyring) {
    backing = std::make_unique<vyr::platform::KeyringSecretStore>();
  } else {
    backing = std::make_unique<vyr::platform::MemorySecretStore>();
  }
  TargetSecretStore secrets(*backing);
  need(secrets.put(seed, encryption, secret).ok(), "storing the identity");

  TargetConfig config;
  config.schema = "vyr.target-config.v1";
  config.device_id = kDevice;
  config.tenant_id = "tenant-1";
  config.repository_id = kRepository;
  config.api_origin = relay.api_origin();
  config.connect_origin = relay.connect_origin();
  config.repository_path = dir.path() / "target";
  // Enrolment makes the root; a cycle never does.
  need(rp::TargetRepository::open(config.repository_path).ok(), "the target repository");
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  relay.order("/evidence-path", Json{{"path", (dir.path() / "none").string()}});

  auto pin = TargetClient::load_trust(relay.pin_file());
  need(pin.ok(), "the trust pin");
  ClientOptions options;
  options.ca_file = relay.ca_file();
  auto made = TargetClient::create(relay.api_origin(), relay.connect_origin(), *pin, options);
  need(made.ok(), "the client");
  const TargetClient& client = *made;

  Json objects = Json::array();
  for (const auto& id : point.object_ids) {
    const fs::path file = object_file(dir.path() / "sealed", id);
    const std::string bytes = read_all(file);
    objects.push_back({{"record", {{"contentId", id}, {"kind", point.kinds.at(id)}, {"encodedLength", bytes.size()},
                                   {"sha256", *vyr::sha256_hex(bytes)}, {"repositoryId", kRepository},
                                   {"senderDeviceId", kAgent}, {"targetDeviceId", kDevice},
                                   {"receivedAt", "2026-03-01T10:00:00Z"}, {"expiresAt", "2026-03-08T10:00:00Z"}}},
                       {"file", file.string()}});
  }
  relay.order("/relay-objects", {{"objects", objects}});

  // T: every object through the same client, dropped.
  reset_peak();
  auto t0 = Clock::now();
  std::uint64_t downloaded = 0;
  for (const auto& id : point.object_ids) {
    auto request = client.signed_request(Origin::connect, "/v1/relay/objects/" + id, "GET", "", kDevice, secrets);
    need(request.ok(), "signing a download");
    auto answer = client.send(*request);
    need(answer.ok(), "a download");
    auto bytes = read_bytes(*answer, kMaxObjectDownloadBytes);
    need(bytes.ok(), "reading a download");
    downloaded += bytes->size();
  }
  const double T = seconds_since(t0);
  const long t_peak = peak_mib();

  // S: the repository's store of the same bytes from memory.
  auto keys = repository_keys(secrets);
  need(keys.ok(), "the keys");
  auto reference = rp::TargetRepository::open(dir.path() / "reference");
  need(reference.ok(), "the reference repository");
  double S = 0;
  for (const auto& id : point.object_ids) {
    const std::string bytes = read_all(object_file(dir.path() / "sealed", id));
    const std::string digest = *vyr::sha256_hex(bytes);
    const std::uint8_t kind = point.kinds.at(id) == "chunk" ? 1 : 2;
    auto s0 = Clock::now();
    need(reference->store_authenticated_encoded_object(*keys, kind, id, digest, bytes).ok(), "a store");
    S += seconds_since(s0);
  }
  // V: the point verified where S stored it.
  need(reference->commit_snapshot("cmt_bench_reference", point.manifest_id, point.manifest_sha256, point.object_ids,
                                  "2026-03-01T10:00:00+00:00")
           .ok(),
       "the reference commit");
  auto v0 = Clock::now();
  auto verified = reference->verify_snapshot("cmt_bench_reference", *keys);
  const double V = seconds_since(v0);
  need(verified.ok(), "the reference verification");
  fs::remove_all(dir.path() / "reference");

  // The cycle: the objects, then the commit naming them.
  std::vector<std::string> others;
  for (const auto& id : point.object_ids) {
    if (id != point.manifest_id) others.push_back(id);
  }
  relay.order("/relay-commit", {{"value", {{"id", "cmt_bench_point_0001"}, {"repositoryId", kRepository},
                                           {"agentDeviceId", kAgent}, {"targetDeviceId", kDevice},
                                           {"manifestId", point.manifest_id},
                                           {"manifestSha256", point.manifest_sha256}, {"objectIds", others},
                                           {"createdAt", "2026-03-01T10:00:00Z"}}}});
  reset_peak();
  auto c0 = Clock::now();
  auto cycle = client.receive_once_with_evidence(config, secrets, real_sleep);
  const double C = seconds_since(c0);
  const long c_peak = peak_mib();
  need(cycle.ok(), "the cycle");
  need(cycle->protected_recovery_points == 1 && cycle->ciphertext_objects_received == point.object_ids.size(),
       "the cycle's counts");

  const double target = T + 1.2 * (S + V);
  std::printf("store: %s\n", keyring ? "Secret Service" : "in memory");
  std::printf("T download only   %7.2f s  (%.0f MiB, peak %ld MiB)\n", T, downloaded / 1048576.0, t_peak);
  std::printf("S store           %7.2f s\n", S);
  std::printf("V verify_snapshot %7.2f s\n", V);
  std::printf("cycle             %7.2f s  (peak %ld MiB; %llu objects, %llu chunks verified)\n", C, c_peak,
              static_cast<unsigned long long>(cycle->ciphertext_objects_received),
              static_cast<unsigned long long>(cycle->chunks_verified));
  std::printf("target T + 1.2 (S + V) = %.2f s: %s\n", target, C <= target ? "met" : "missed");
  return 0;
}
