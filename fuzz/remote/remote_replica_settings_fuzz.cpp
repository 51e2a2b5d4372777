// replication.json as a user or another program may have edited it: settings
// that read carry the tag and write back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/remote/replica.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::remote;
  auto settings = parse_remote_replica_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  if (settings->schema != kRemoteReplicaSchema) std::abort();
  auto again = parse_remote_replica_settings(vyr::json::to_file_form(settings->to_json()));
  if (!again || *again != *settings) std::abort();
  return 0;
}
