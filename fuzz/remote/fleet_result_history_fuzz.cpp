// fleet-results.json as any earlier release or a damaged disk may have left
// it: a history that reads is ordered, bounded and numbered below its
// counter, and writes back to the same history; a merge keeps all of that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/remote/fleet_history.hpp"

namespace {

void check(const vyr::remote::FleetResultHistory& history) {
  using namespace vyr::remote;
  if (history.results.size() > kMaxObservedFleetResults) std::abort();
  if (history.next_receipt_sequence < 1 || history.next_receipt_sequence > kMaxReceiptSequence) std::abort();
  for (std::size_t i = 0; i < history.results.size(); ++i) {
    const std::uint64_t s = history.results[i].receipt_sequence;
    if (s < 1 || s >= history.next_receipt_sequence) std::abort();
    if (i > 0 && history.results[i - 1].receipt_sequence >= s) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::remote;
  auto history = parse_fleet_result_history(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!history) return 0;
  check(*history);
  auto tree = fleet_result_history_json(*history);
  if (!tree) std::abort();
  auto again = parse_fleet_result_history(vyr::json::to_file_form(*tree));
  if (!again || *again != *history) std::abort();
  if (!history->results.empty()) {
    vyr::relay::FleetResult incoming = history->results.front().result;
    incoming.status = "completed";
    merge_fleet_result(*again, incoming, "2026-03-01T10:00:00+00:00");
    check(*again);
  }
  return 0;
}
