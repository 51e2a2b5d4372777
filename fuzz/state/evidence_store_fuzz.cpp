// verification-evidence.json as another program may have written it: a
// store that parses holds only valid records, each of which writes back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/state/evidence.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::state;
  auto records =
      evidence::parse_store(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!records) return 0;
  if (records->size() > kMaxEvidenceRecords) std::abort();
  vyr::json::Json store = vyr::json::Json::object();
  store["schema"] = std::string(kEvidenceStoreSchema);
  store["records"] = vyr::json::Json::array();
  for (const auto& r : *records) {
    if (!r.validate()) std::abort();
    store["records"].push_back(r.to_json());
  }
  auto again = evidence::parse_store(vyr::json::to_file_form(store) + "\n");
  if (!again || *again != *records) std::abort();
  return 0;
}
