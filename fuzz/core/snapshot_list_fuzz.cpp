// The engine's recovery-point list, any bytes: a list newest first by the
// instant each end time names (unreadable times last, in descending text
// order), or the one sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/time.hpp"
#include "vyr/core/snapshots.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = vyr::core::parse_snapshots(bytes);
  if (!list) {
    if (list.error() != vyr::core::kSnapshotHistoryUnreadable) std::abort();
    return 0;
  }
  for (std::size_t i = 1; i < list->size(); ++i) {
    const auto& newer = (*list)[i - 1];
    const auto& older = (*list)[i];
    auto newer_at = vyr::time::parse_rfc3339(newer.end_time);
    auto older_at = vyr::time::parse_rfc3339(older.end_time);
    if (newer_at && older_at) {
      if (*newer_at < *older_at) std::abort();
    } else if (newer_at || older_at) {
      if (!newer_at) std::abort();  // an unreadable time before a readable one
    } else if (newer.end_time < older.end_time) {
      std::abort();
    }
  }
  return 0;
}
