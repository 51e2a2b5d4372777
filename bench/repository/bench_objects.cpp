// bench_repository_objects [GiB]
//
// Seals about 1 GiB (or the given amount) of chunk objects of realistic size
// with the agent-side writer, then times decode + open_chunk (AES-256-GCM,
// zstd, HMAC-SHA256 check) over all of them on one core. The single-core
// limit comes from the same run: `openssl speed` for AES-256-GCM and SHA-256
// on 1 MiB blocks, and zstd single-shot decompression of the same payloads
// timed here. Prints both in MB/s (10^6 bytes of content per second) and
// their ratio.
#include <sched.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/repository/protected_object.hpp"

namespace aw = vyr::agent_writer;
namespace rp = vyr::repository;
using vyr::bench::Clock;
using vyr::bench::openssl_speed;
using vyr::bench::seconds_since;

int main(int argc, char** argv) {
  const double gib = argc > 1 ? std::strtod(argv[1], nullptr) : 1.0;
  const std::uint64_t target = static_cast<std::uint64_t>(gib * 1024 * 1024 * 1024);

  // One core for everything, the openssl children included (they inherit it).
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");

  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const aw::AgentKeys writer = aw::derive_keys(secret);
  auto keys = rp::RepositorySecret(secret).derive_keys();
  if (!keys) return 1;

  std::printf("sealing about %.2f GiB of chunk objects...\n", gib);
  std::mt19937_64 rng(42);
  std::vector<std::string> files;
  std::vector<std::string> frames;  // the zstd payloads of the compressed objects
  std::uint64_t sealed_bytes = 0, content_bytes = 0, ciphertext_bytes = 0, compressed_content = 0;
  while (sealed_bytes < target) {
    const std::size_t size = 512 * 1024 + rng() % (1024 * 1024);  // 0.5 to 1.5 MiB, about 1 MiB on average
    const std::string content = vyr::bench::make_content(rng, size, rng() % 2 == 0);
    std::string frame = aw::zstd_compress(content, 3);
    aw::SealOptions o;
    o.compress = frame.size() < content.size();
    if (o.compress) o.payload = frame;
    std::string file = aw::seal_object(writer, content, o);
    sealed_bytes += file.size();
    ciphertext_bytes += file.size() - 72;
    content_bytes += content.size();
    if (o.compress) {
      compressed_content += content.size();
      frames.push_back(std::move(frame));
    }
    files.push_back(std::move(file));
  }
  std::printf("%zu objects, %.1f MiB sealed, %.1f MiB content, %zu compressed\n", files.size(),
              sealed_bytes / 1048576.0, content_bytes / 1048576.0, frames.size());

  // The reader: decode, authenticate, decrypt, decompress, check the identifier.
  std::uint64_t opened = 0;
  const auto t0 = Clock::now();
  for (const std::string& file : files) {
    auto object = rp::ProtectedObject::decode(file);
    if (!object) return 2;
    auto content = rp::open_chunk(*keys, *object);
    if (!content) {
      std::fprintf(stderr, "open failed: %s\n", std::string(content.error().message()).c_str());
      return 2;
    }
    opened += content->size();
  }
  const double reader_seconds = seconds_since(t0);
  if (opened != content_bytes) return 3;

  // zstd alone over the same payloads, into a reused buffer.
  std::vector<char> out(4 << 20);
  const auto t1 = Clock::now();
  std::uint64_t decompressed = 0;
  for (const std::string& frame : frames) {
    const std::size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return 4;
    decompressed += n;
  }
  const double zstd_seconds = seconds_since(t1);
  if (decompressed != compressed_content) return 4;

  const double aes = openssl_speed({"-evp", "aes-256-gcm"});
  const double sha = openssl_speed({"sha256"});

  // Single-core limit: the time the three primitives need for this data, with
  // nothing else (no copies, no allocation, no header work).
  const double limit_seconds = ciphertext_bytes / aes + content_bytes / sha + zstd_seconds;
  const double reader_mbs = content_bytes / reader_seconds / 1e6;
  const double limit_mbs = content_bytes / limit_seconds / 1e6;
  std::printf("openssl speed: AES-256-GCM %.0f MB/s, SHA-256 %.0f MB/s; zstd decompression %.0f MB/s of output\n",
              aes / 1e6, sha / 1e6, decompressed / zstd_seconds / 1e6);
  std::printf("reader (decode + open_chunk): %.0f MB/s of content (%.2f s)\n", reader_mbs, reader_seconds);
  std::printf("single-core limit:            %.0f MB/s of content (%.2f s)\n", limit_mbs, limit_seconds);
  std::printf("ratio: %.0f%%\n", 100.0 * reader_mbs / limit_mbs);
  return 0;
}
