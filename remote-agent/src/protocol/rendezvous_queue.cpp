#include "vyr/relay/rendezvous_queue.hpp"

#include "json_record.hpp"

namespace vyr::relay {

Result<RendezvousEvent, std::string> read_rendezvous_event(const json::Json& value) {
  auto opened = json::Record::open(value, "RendezvousEvent",
                                           {"id", "fromDeviceId", "toDeviceId", "createdAt", "expiresAt",
                                            "ciphertext", "senderCredential", "senderPresence"});
  if (!opened) return err(std::move(opened).error());
  const json::Record& r = *opened;
  RendezvousEvent out;
  for (auto [key, field] : {std::pair{"id", &out.id}, std::pair{"fromDeviceId", &out.from_device_id},
                            std::pair{"toDeviceId", &out.to_device_id}, std::pair{"createdAt", &out.created_at},
                            std::pair{"expiresAt", &out.expires_at}}) {
    auto text = r.text(key);
    if (!text) return err(std::move(text).error());
    *field = std::move(*text);
  }
  auto sealed = r.object("ciphertext");
  if (!sealed) return err(std::move(sealed).error());
  auto ciphertext = read_rendezvous_ciphertext(**sealed);
  if (!ciphertext) return err(std::move(ciphertext).error());
  out.ciphertext = std::move(*ciphertext);

  auto envelope = r.object("senderCredential");
  if (!envelope) return err(std::move(envelope).error());
  auto credential = read_signed_envelope(**envelope);
  if (!credential) return err(std::move(credential).error());
  out.sender_credential = std::move(*credential);

  auto presence_value = r.optional_object("senderPresence");
  if (!presence_value) return err(std::move(presence_value).error());
  if (*presence_value) {
    auto presence = read_presence(**presence_value);
    if (!presence) return err(std::move(presence).error());
    out.sender_presence = std::move(*presence);
  }
  return out;
}

Result<RendezvousPollResponse, std::string> read_rendezvous_poll_response(const json::Json& value) {
  auto opened = json::Record::open(value, "RendezvousPollResponse", {"events"});
  if (!opened) return err(std::move(opened).error());
  auto events = opened->array("events");
  if (!events) return err(std::move(events).error());
  RendezvousPollResponse out;
  out.events.reserve((*events)->size());
  for (const json::Json& item : **events) {
    auto event = read_rendezvous_event(item);
    if (!event) return err(std::move(event).error());
    out.events.push_back(std::move(*event));
  }
  return out;
}

Result<RendezvousEvent, std::string> parse_rendezvous_event(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_rendezvous_event(v); });
}

Result<RendezvousPollResponse, std::string> parse_rendezvous_poll_response(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_rendezvous_poll_response(v); });
}

}  // namespace vyr::relay
