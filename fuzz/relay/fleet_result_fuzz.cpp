// Both fleet-result readers on arbitrary text: the strict text reader (the
// history's) and the reader of an already parsed value (the relay decoder's).
// Whatever reads must validate without harm and write back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/relay/fleet_result.hpp"

namespace {

void round_trip(const vyr::relay::FleetResult& result) {
  using namespace vyr::relay;
  (void)result.validate("repo_1", "dev_target");
  auto compact = write_fleet_result_compact(result);
  auto indented = write_fleet_result_indented(result);
  if (!compact || !indented) std::abort();
  auto a = parse_fleet_result(*compact);
  auto b = parse_fleet_result(*indented);
  if (!a || !b || !(*a == result) || !(*b == result)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::relay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto strict = parse_fleet_result(text)) round_trip(*strict);
  if (auto entry = parse_remote_directory_entry(text)) {
    if (!write_remote_directory_entry_compact(*entry)) std::abort();
  }
  // The decoder's path: a lenient parse keeps the last of two equal keys.
  const auto value = vyr::json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) {
    if (auto lenient = read_fleet_result(value)) round_trip(*lenient);
  }
  return 0;
}
