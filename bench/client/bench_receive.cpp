// Run by hand: one receive cycle of a 1 GiB recovery point (chunks of 0.5 to
// 1.5 MiB) through the fake relay on loopback, timed whole (transfer, store,
// staging verification, commit and acknowledgement) with its peak memory,
// beside same-run references: T, every object downloaded through the same
// client and dropped; S, the repository's own store of those bytes from
// memory; V, verify_snapshot of the point. The cycle should take at most
// T + 1.2 x (S + V). R, the same number of receipts sent alone, is printed
// beside it: the cycle sends one per object, which the limit leaves out. Each round measures all four afresh; on a shared
// machine the median ratio of the rounds is the figure.
//
//   bench_client_receive [--keyring] [--rounds N]
//
// --keyring keeps the identity in the Secret Service (run it under
// testing/keyring/with-keyring.sh); otherwise in memory.
#include <unistd.h>

#include "receive_bench.hpp"

using namespace vyr::bench;
using namespace vyr::client;

int main(int argc, char** argv) {
  bool keyring = false;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keyring") keyring = true;
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
  }
  vyr::test_support::TempDir dir;
  const auto secret = fill(5);
  std::printf("sealing 1 GiB ...\n");
  std::fflush(stdout);
  const Sealed point = seal_point(dir.path() / "sealed", secret, std::uint64_t{1} << 30);
  std::printf("%zu objects, %.0f MiB of content\n", point.object_ids.size(), point.bytes / double(kMiB));

  BenchTarget target(dir.path(), secret, keyring);
  const TargetClient& client = target.client();
  std::vector<double> ratios;
  std::printf("store: %s\n", keyring ? "Secret Service" : "in memory");
  for (int round = 1; round <= rounds; ++round) {
    target.relay().order("/reset-receive", Json::object());
    target.upload_objects(point);

    // T: every object through the same client, dropped.
    reset_peak();
    auto t0 = Clock::now();
    std::uint64_t downloaded = 0;
    for (const auto& id : point.object_ids) {
      auto request =
          client.signed_request(Origin::connect, "/v1/relay/objects/" + id, "GET", "", kDevice, target.secrets());
      need(request.ok(), "signing a download");
      auto answer = client.send(*request);
      need(answer.ok(), "a download");
      auto bytes = read_bytes(*answer, kMaxObjectDownloadBytes);
      need(bytes.ok(), "reading a download");
      downloaded += bytes->size();
    }
    const double T = seconds_since(t0);
    const long t_peak = peak_mib();

    // R, for the reading of the figure only: as many receipts as the cycle
    // sends, for identifiers the relay does not hold (nothing is dropped).
    auto r0 = Clock::now();
    for (std::size_t i = 0; i < point.object_ids.size(); ++i) {
      char id[65];
      std::snprintf(id, sizeof id, "%064zx", i);
      Json body = {{"contentId", id}, {"encodedLength", 88}, {"sha256", id}};
      need(client.signed_json(Origin::connect, "/v1/relay/receipts", body.dump(), kDevice, target.secrets()).ok(),
           "a receipt");
    }
    const double R = seconds_since(r0);

    // S: the repository's store of the same bytes from memory.
    auto keys = repository_keys(target.secrets());
    need(keys.ok(), "the keys");
    fs::remove_all(dir.path() / "reference");
    auto reference = rp::TargetRepository::open(dir.path() / "reference");
    need(reference.ok(), "the reference repository");
    // Each writing phase starts with the disk quiet: the gigabyte a phase
    // before wrote would otherwise slow this one's syncs while it is
    // written back.
    ::sync();
    double S = 0;
    for (const auto& id : point.object_ids) {
      const std::string bytes = read_all(object_file(point.folder, id));
      const std::string digest = *vyr::sha256_hex(bytes);
      const std::uint8_t kind = point.kinds.at(id) == "chunk" ? 1 : 2;
      auto s0 = Clock::now();
      need(reference->store_authenticated_encoded_object(*keys, kind, id, digest, bytes).ok(), "a store");
      S += seconds_since(s0);
    }
    // V: the point verified where S stored it.
    need(reference->commit_snapshot(BenchTarget::commit_id(0), point.manifest_id, point.manifest_sha256,
                                    point.object_ids, "2026-03-01T10:00:00+00:00")
             .ok(),
         "the reference commit");
    auto v0 = Clock::now();
    auto verified = reference->verify_snapshot(BenchTarget::commit_id(0), *keys);
    const double V = seconds_since(v0);
    need(verified.ok(), "the reference verification");
    fs::remove_all(dir.path() / "reference");

    // The cycle: the objects, then the commit naming them.
    target.fresh_repository();
    target.upload_commit(point, BenchTarget::commit_id(round));
    ::sync();
    reset_peak();
    auto c0 = Clock::now();
    auto cycle = client.receive_once_with_evidence(target.config(), target.secrets(), real_sleep);
    const double C = seconds_since(c0);
    const long c_peak = peak_mib();
    need(cycle.ok(), "the cycle");
    need(cycle->protected_recovery_points == 1 && cycle->ciphertext_objects_received == point.object_ids.size(),
         "the cycle's counts");

    const double limit = T + 1.2 * (S + V);
    ratios.push_back(C / limit);
    std::printf("round %d: T %.2f s (%.0f MiB, peak %ld MiB), S %.2f s, V %.2f s, R %.2f s; cycle %.2f s (peak %ld "
                "MiB, %llu chunks verified); T + 1.2 (S + V) = %.2f s; cycle / limit %.3f; cycle / (limit + R) %.3f\n",
                round, T, downloaded / double(kMiB), t_peak, S, V, R, C, c_peak,
                static_cast<unsigned long long>(cycle->chunks_verified), limit, C / limit, C / (limit + R));
    std::fflush(stdout);
  }
  const double figure = median(ratios);
  std::printf("median cycle / (T + 1.2 (S + V)) over %d round(s): %.3f: %s\n", rounds, figure,
              figure <= 1.0 ? "met" : "missed");
  return 0;
}
