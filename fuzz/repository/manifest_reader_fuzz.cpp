// Manifest and manifest-index bytes from outside. Whatever is accepted must
// be exactly its own canonical form. The entry-by-entry reader must accept
// exactly what parsing the whole text and writing it out again accepts, with
// the same record, wherever its pieces break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "vyr/repository/manifest.hpp"

namespace {

namespace rp = vyr::repository;

// The record the reader gives for the bytes cut into pieces of 1 to 7
// bytes, the lengths taken from the bytes themselves.
std::optional<rp::SnapshotManifest> read_in_pieces(std::string_view input) {
  std::size_t at = 0;
  rp::ManifestEntryReader reader([&]() -> std::optional<std::span<const std::uint8_t>> {
    if (at >= input.size()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + static_cast<unsigned char>(input[at]) % 7);
    const auto* p = reinterpret_cast<const std::uint8_t*>(input.data()) + at;
    at += n;
    return std::span(p, n);
  });
  rp::SnapshotManifest m;
  if (!reader.read_header(m)) return std::nullopt;
  while (true) {
    rp::ManifestEntry e;
    auto more = reader.next(e);
    if (!more) return std::nullopt;
    if (!*more) return m;
    m.entries.push_back(std::move(e));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto m = rp::read_canonical_manifest(input);
  if (m) {
    auto again = m->canonical_bytes();
    if (!again || *again != input) std::abort();
  }
  // The whole text parsed into a tree, checked, and written out again.
  auto parsed = rp::parse_snapshot_manifest(input);
  bool whole = false;
  if (parsed) {
    auto canonical = parsed->canonical_bytes();
    whole = canonical && *canonical == input;
  }
  if (whole != m.ok() || (whole && !(*parsed == *m))) std::abort();
  auto pieces = read_in_pieces(input);
  if (pieces.has_value() != m.ok() || (pieces && !(*pieces == *m))) std::abort();

  if (auto x = rp::read_canonical_manifest_index(input)) {
    auto again = x->canonical_bytes();
    if (!again || *again != input) std::abort();
  }
  return 0;
}
