// The relay's pending-objects answer: the strict reader either refuses it
// or gives objects whose every field came from the answer, and never
// throws on any JSON shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/relay_records.hpp"
#include "vyr/client/target_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  auto value = parse_json_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto pending = read_pending_objects(*value);
  if (!pending) return 0;
  // Exactly one key, an array of records of nine keys each.
  const auto& list = value->at("objects");
  if (value->size() != 1 || list.size() != pending->objects.size()) std::abort();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& in = list[i];
    const RelayObject& out = pending->objects[i];
    if (in.size() != 9 || in.at("contentId") != out.content_id || in.at("sha256") != out.sha256 ||
        in.at("encodedLength").get<std::uint64_t>() != out.encoded_length) {
      std::abort();
    }
  }
  return 0;
}
