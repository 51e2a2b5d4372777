// An agent's presence tags as the relay lists them, one per line: the
// parsers never fail, and whatever they accept keeps the bounds they check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/progress.hpp"
#include "vyr/common/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Capabilities tags;
  for (;;) {
    const std::size_t end = input.find('\n');
    tags.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  if (auto minutes = parse_presence_schedule(tags); minutes && (*minutes < 15 || *minutes > 10'080)) std::abort();
  if (auto elapsed = parse_optional_elapsed(tags); elapsed && *elapsed >= (std::uint64_t{1} << 53)) std::abort();
  for (const auto& tag : tags) {
    if (auto n = parse_base36(tag); n && (tag.empty() || tag.size() > 13)) std::abort();
    (void)parse_parts(tag, 4);
  }
  if (auto p = parse_presence_progress(tags)) {
    if (p->source_count > 32 || p->source_index > p->source_count || p->files_scanned > p->total_files ||
        p->bytes_scanned > p->total_bytes || p->objects_prepared > 1'000'000 ||
        (p->total_objects != 0 && (p->objects_uploaded > p->total_objects || p->objects_reused > p->total_objects)) ||
        p->resumed_preparation != (p->phase == "resuming") || !vyr::time::parse_rfc3339(p->last_progress_at)) {
      std::abort();
    }
    (void)p->to_json();
  }
  return 0;
}
