// The engine's recovery-point list, any bytes: a list newest first, or the
// one sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/core/snapshots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = vyr::core::parse_snapshots(bytes);
  if (!list) {
    if (list.error() != vyr::core::kSnapshotHistoryUnreadable) std::abort();
    return 0;
  }
  for (std::size_t i = 1; i < list->size(); ++i) {
    if ((*list)[i - 1].end_time < (*list)[i].end_time) std::abort();
  }
  return 0;
}
