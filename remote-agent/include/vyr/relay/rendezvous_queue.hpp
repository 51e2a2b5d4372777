#pragma once
// The records in which the relay service hands out queued rendezvous
// messages. Read strictly; times stay unparsed text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/relay/devices.hpp"
#include "vyr/relay/envelope.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace vyr::relay {

struct RendezvousEvent {
  std::string id;  // named when the event is acknowledged
  std::string from_device_id;
  std::string to_device_id;
  std::string created_at;  // RFC 3339, as the service wrote it
  std::string expires_at;  // RFC 3339, as the service wrote it
  RendezvousCiphertext ciphertext;
  SignedEnvelope sender_credential;  // a DeviceCredential, once verified
  std::optional<Presence> sender_presence;  // absent key and null alike
};

struct RendezvousPollResponse {
  std::vector<RendezvousEvent> events;
};

Result<RendezvousEvent, std::string> read_rendezvous_event(const json::Json& value);
Result<RendezvousPollResponse, std::string> read_rendezvous_poll_response(const json::Json& value);
Result<RendezvousEvent, std::string> parse_rendezvous_event(std::string_view text);
Result<RendezvousPollResponse, std::string> parse_rendezvous_poll_response(std::string_view text);

}  // namespace vyr::relay
