// The relay's pending-objects answer: the strict reader either refuses it
// or gives objects whose every field came from the answer's tree, and
// never throws on any JSON shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/relay_records.hpp"
#include "vyr/client/target_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pending = read_pending_objects(text);
  // The record-at-a-time reader accepts only what the whole tree holds.
  auto value = parse_json_answer(text);
  if (!pending) return 0;
  if (!value) std::abort();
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
