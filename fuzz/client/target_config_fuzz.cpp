// config.json as any process could leave it: a record that reads must be
// valid and must write back to the same bytes that read to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  auto config = config::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  if (!config->validate()) std::abort();
  auto text = config::serialize(*config);
  if (!text) std::abort();  // read texts are valid UTF-8
  auto again = config::read(*text);
  if (!again || *config::serialize(*again) != *text) std::abort();
  return 0;
}
