// handoff-warning.json as anything may leave it: a warning that is read
// keeps the reader's limits, and writing it back reads the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/remote/handoff_warning.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::remote;
  auto warning = parse_target_handoff_warning(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!warning) return 0;
  if (warning->schema != kHandoffWarningSchema || warning->expected_version.size() > kMaxExpectedVersionBytes ||
      warning->message.size() > kMaxHandoffMessageBytes) {
    std::abort();
  }
  auto again = parse_target_handoff_warning(vyr::json::to_file_form(warning->to_json()) + "\n");
  if (!again || !(*again == *warning)) std::abort();
  return 0;
}
