// readiness.json as any process could leave it: parse and validate, and the
// freshness test must answer (never fail) for any record that parses.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/state/readiness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::state;
  auto record = readiness::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!record) return 0;
  if (!record->validate()) std::abort();  // parse returns only valid records
  const auto now = vyr::time::from_unix_millis(1'767'323'045'000);
  const auto lower = now - std::chrono::hours(1);
  (void)record->is_fresh_for_process("0.4.12-beta.1", record->process_id, lower, now, 90);
  (void)record->is_fresh_for(record->version, lower, now, INT64_MAX);
  (void)record->is_fresh_for(record->version, vyr::time::TimePoint::min(),
                             vyr::time::TimePoint::max(), INT64_MIN);
  return 0;
}
