// The engine's comparison statistics, any bytes: a summary that is never
// longer than its pieces allow and never fails.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vyr/common/text.hpp"
#include "vyr/core/compare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string summary = vyr::core::summarize_snapshot_diff(bytes);
  if (!vyr::text::is_valid_utf8(summary)) std::abort();
  // Eight pieces of at most "Folder metadata changes: " and 20 digits, or the
  // engine's own text (which is no longer than what it wrote, once decoded).
  if (summary.size() > 8 * (30 + 20) + 3 * bytes.size() + 64) std::abort();
  return 0;
}
