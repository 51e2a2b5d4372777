// The engine's long listing and a folder's directory object, any bytes under
// any base: a sorted list whose paths all begin with the base, or one of the
// two sentences.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vyr/core/browse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, is the base.
  std::string_view base;
  if (const auto cut = bytes.find('\n'); cut != std::string_view::npos && cut < 64) {
    base = bytes.substr(0, cut);
    bytes.remove_prefix(cut + 1);
  }
  const std::string prefix = base.empty() ? "" : std::string(base) + "/";
  const auto check = [&](const auto& list, bool from_object) {
    if (!list) {
      if (list.error() != vyr::core::kEntryUnreadable && list.error() != vyr::core::kEntrySizeUnreadable) std::abort();
      return;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& e = (*list)[i];
      if (e.kind != "directory" && e.kind != "file" && e.kind != "symlink") std::abort();
      if (e.relative_path != prefix + e.name) std::abort();
      if (!from_object && !e.name.empty() && e.name.back() == '/') std::abort();
      if (from_object && e.name.empty()) std::abort();
      if (i > 0 && (*list)[i - 1].kind > e.kind) std::abort();
    }
  };
  // The same bytes as a listing and as the directory object read instead.
  check(vyr::core::parse_snapshot_entries(bytes, base), false);
  check(vyr::core::parse_directory_object(bytes, base), true);
  return 0;
}
