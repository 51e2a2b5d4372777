// Manifest and manifest-index bytes from outside. Whatever is accepted must
// be exactly its own canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/repository/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto m = vyr::repository::read_canonical_manifest(input)) {
    auto again = m->canonical_bytes();
    if (!again || *again != input) std::abort();
  }
  if (auto x = vyr::repository::read_canonical_manifest_index(input)) {
    auto again = x->canonical_bytes();
    if (!again || *again != input) std::abort();
  }
  return 0;
}
