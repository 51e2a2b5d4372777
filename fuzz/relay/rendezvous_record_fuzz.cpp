// The rendezvous readers on arbitrary text: a sealed record (also opened with
// a fixed secret, so the decoders and the cipher see hostile input), a queued
// event and a poll answer.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/relay/rendezvous.hpp"
#include "vyr/relay/rendezvous_queue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::relay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto sealed = parse_rendezvous_ciphertext(text)) {
    // What was read writes back to a record that reads the same.
    auto again = parse_rendezvous_ciphertext(rendezvous_ciphertext_json(*sealed).dump());
    if (!again || !(*again == *sealed)) std::abort();
    static const std::array<std::uint8_t, 32> secret = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
    auto opened = decrypt_rendezvous(secret, "dev_sender", "dev_recipient", *sealed);
    // Without the sender's cooperation nothing opens.
    if (opened) std::abort();
  }
  if (auto event = parse_rendezvous_event(text)) {
    (void)event->ciphertext.nonce.size();
  }
  if (auto poll = parse_rendezvous_poll_response(text)) {
    (void)poll->events.size();
  }
  return 0;
}
