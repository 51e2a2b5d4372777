// The target's side of the rendezvous queue: fleet commands and managed
// policies sealed for one agent, fleet results polled, decoded, kept and
// acknowledged.
#include "peers.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/text.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace vyr::client {
namespace {

constexpr const char* kRequestInvalid = "VYR fleet result request is invalid";

// The two short forms keep error returns on one line; protocol covers rejected requests and
// messages, encoding covers text that cannot be written.
TargetError protocol(const char* sentence) { return TargetError::protocol(sentence); }
TargetError encoding(const char* sentence) { return TargetError::encoding(sentence); }

// The failure texts that name the kind of message. offer_to_agent takes one set per call, so
// commands and policies share the same sealing path and differ just in wording.
struct Sentences {
  const char* exceeds_authority;
  const char* serialize;
  const char* prepare;
};
constexpr Sentences kCommandSentences = {"VYR fleet command exceeds repository authority",
                                         "VYR could not serialize fleet command", "VYR could not prepare fleet command"};
constexpr Sentences kPolicySentences = {"VYR managed policy exceeds repository authority",
                                        "VYR could not serialize managed policy", "VYR could not prepare managed policy"};

// Seals `plaintext` for the agent named `agent_device_id` in the peer list
// and offers it to the queue. Peers whose credential does not verify are
// passed over: they cannot be the agent.
TargetResult<void> offer_to_agent(const TargetClient& client, const TargetConfig& config,
                                  const TargetSecretStore& secrets, std::string_view agent_device_id,
                                  const Result<std::string, std::string>& written, const Sentences& sentences) {
  // The peer list is fetched anew for each offer, so the agent's key and role come from the
  // service's current answer and not from an earlier call.
  auto peers = client.signed_peers(config.device_id, secrets);
  if (!peers) return err(std::move(peers).error());
  std::optional<relay::DeviceCredential> agent;
  // The match is made on the device id inside the verified credential. The first match ends the
  // search, so a later peer with the same id is not looked at.
  for (const relay::Peer& peer : peers->peers) {
    auto credential = relay::verify_envelope<relay::DeviceCredential>(peer.credential, client.trust_pin());
    if (credential && credential->device_id == agent_device_id) {
      agent = std::move(credential).value();
      break;
    }
  }
  // Reached both when no peer has this id and when the one that has it carries a credential that
  // does not verify.
  if (!agent) return err(protocol("The selected VYR Agent is not authorized for this repository"));
  // A matching id is not enough: the credential must also have the agent role and this
  // configuration's tenant and repository. Checked before sealing, so nothing is encrypted for a
  // device outside them.
  if (!detail::is_agent_of(*agent, config)) return err(protocol(sentences.exceeds_authority));
  // The caller serialized the message before this call, but a failure is reported here, so a
  // missing or unauthorized agent is named first.
  if (!written) return err(encoding(sentences.serialize));
  // A local copy that can be overwritten. It is declared before its guard because locals are
  // destroyed in reverse order: the guard runs while the string still exists, on each return
  // below.
  std::string plaintext = *written;
  WipeOnExit wipe_plaintext(plaintext);
  // Sealed to the key from the verified credential, with sender id before recipient id.
  // decode_fleet_result passes the ids in that same order when it opens a message, so keep the two
  // calls in step.
  auto sealed = relay::encrypt_rendezvous(agent->encryption_public_key, config.device_id, agent->device_id,
                                          detail::as_bytes(plaintext), client.random());
  if (!sealed) return err(map_agent(sealed.error()));
  // The writer would replace bytes that are not UTF-8, naming another device.
  if (!text::is_valid_utf8(agent->device_id)) return err(encoding(sentences.prepare));
  json::SortedJson body = json::SortedJson::object();
  body["ciphertext"] = relay::rendezvous_ciphertext_json(*sealed);
  body["toDeviceId"] = agent->device_id;
  // The request is signed as this target's own device. The answer's content is not used; success
  // alone means the offer was accepted.
  auto sent = client.signed_json(Origin::connect, "/v1/rendezvous/offer", json::to_compact(body), config.device_id,
                                 secrets);
  if (!sent) return err(std::move(sent).error());
  return {};
}

// The offset text of an RFC 3339 time that has already parsed: "Z"/"z" or
// the last six characters.
std::string_view offset_of(std::string_view text) {
  // Needs text that is not empty, which the successful parse in canonical_event_created_at
  // ensures. Calling this before parsing would read past an empty view.
  const char last = text.back();
  // Both spellings come back as "Z", so the caller has one value to compare with.
  if (last == 'Z' || last == 'z') return "Z";
  return text.substr(text.size() - 6);
}

}  // namespace

// Rewrites an event time in the desktop form while keeping the offset it came with. For
// "2024-05-01T10:00:00+02:00" the instant is 08:00 UTC; adding 7200 seconds gives 10:00 labelled
// "+00:00", and swapping the label restores "+02:00". The instant stays the same and the layout
// becomes uniform.
TargetResult<std::string> canonical_event_created_at(std::string_view text) {
  auto instant = time::parse_rfc3339(text);
  if (!instant) return err(protocol("VYR Fleet result event time is invalid"));
  const std::string_view offset = offset_of(text);
  // A "Z" time needs no shift, and it leaves in the UTC form, ending in "+00:00" and not in "Z".
  if (offset == "Z") return time::format_desktop(*instant);
  // Local wall time = UTC + offset; written in the UTC form, whose "+00:00"
  // then gives way to the event's own offset.
  const int sign = offset[0] == '-' ? -1 : 1;
  // Index 3 is the colon and is skipped. "-05:30" gives (0 * 10 + 5) * 60 + 3 * 10 + 0 = 330
  // minutes, and with the sign a shift of -19800 seconds.
  const int minutes = ((offset[1] - '0') * 10 + (offset[2] - '0')) * 60 + (offset[4] - '0') * 10 + (offset[5] - '0');
  std::string local = time::format_desktop(time::plus_seconds(*instant, sign * minutes * 60));
  local.replace(local.size() - 6, 6, offset);
  return local;
}

// Builds a command for this repository but does not send it; send_fleet_command does that. The
// action, path and sources are taken as given and judged by validate at the end, so an
// unacceptable combination comes back as an error and not as a command.
TargetResult<relay::FleetCommand> TargetClient::new_fleet_command(const TargetConfig& config, std::string_view action,
                                                                  std::optional<std::string> path,
                                                                  std::vector<std::string> sources) const {
  // One clock reading serves the issue time, the expiry and the validation. Separate readings
  // could make the lifetime differ from the constant.
  const time::TimePoint now = clock_->now();
  std::array<std::uint8_t, kFleetCommandIdRandomBytes> id{};
  // The array starts as zeros, so going on after a failed fill would give such commands the same
  // id.
  if (!random_->fill(id)) return err(protocol("Secure randomness is unavailable"));
  relay::FleetCommand command;
  command.schema = std::string(relay::kFleetCommandSchema);
  // poll_result refuses a command id without this prefix, so an id built differently could not be
  // waited for.
  command.command_id = std::string(relay::kFleetCommandIdPrefix) + base64url::encode(id);
  command.repository_id = config.repository_id;
  command.issued_at = time::format_desktop(now);
  command.expires_at = time::format_desktop(time::plus_seconds(now, kFleetCommandLifetimeSeconds));
  command.action = std::string(action);
  command.path = std::move(path);
  command.sources = std::move(sources);
  if (auto valid = command.validate(config.repository_id, now); !valid) return err(map_agent(valid.error()));
  return command;
}

TargetResult<void> TargetClient::send_fleet_command(const TargetConfig& config, const TargetSecretStore& secrets,
                                                    std::string_view agent_device_id,
                                                    const relay::FleetCommand& command) const {
  // Validated again, against the present time: a command may have been held since it was created,
  // or may not come from new_fleet_command at all.
  if (auto valid = command.validate(config.repository_id, clock_->now()); !valid) {
    return err(map_agent(valid.error()));
  }
  return offer_to_agent(*this, config, secrets, agent_device_id, relay::write_fleet_command(command),
                        kCommandSentences);
}

TargetResult<void> TargetClient::send_agent_policy(const TargetConfig& config, const TargetSecretStore& secrets,
                                                   std::string_view agent_device_id,
                                                   const relay::ManagedPolicy& policy) const {
  if (auto valid = policy.validate(); !valid) return err(map_agent(valid.error()));
  // The policy's validate is not told the repository, so the binding to this configuration is
  // checked here, before any request is made.
  if (policy.repository_id != config.repository_id) return err(protocol(kPolicySentences.exceeds_authority));
  return offer_to_agent(*this, config, secrets, agent_device_id, relay::write_managed_policy(policy),
                        kPolicySentences);
}

// Fetches queued events without decoding or acknowledging them. The upper limit on wait_seconds is
// enforced in poll_result, not here.
TargetResult<relay::RendezvousPollResponse> TargetClient::poll_rendezvous(std::string_view device_id,
                                                                         const TargetSecretStore& secrets,
                                                                         std::uint8_t wait_seconds) const {
  json::SortedJson body = {{"waitSeconds", wait_seconds}};
  auto answer = signed_json(Origin::connect, "/v1/rendezvous/poll", json::to_compact(body), device_id, secrets);
  if (!answer) return err(std::move(answer).error());
  auto events = relay::read_rendezvous_poll_response(*answer);
  // A failed request keeps its own error from above; this one means that an answer arrived but
  // could not be read as a list of events.
  if (!events) return err(protocol("VYR service response is invalid"));
  return std::move(events).value();
}

TargetResult<void> TargetClient::ack_rendezvous(std::string_view device_id, const TargetSecretStore& secrets,
                                                std::string_view event_id) const {
  // As in offer_to_agent, replaced bytes would turn the id into a different one, and the wrong
  // event could be acknowledged.
  if (!text::is_valid_utf8(event_id)) return err(encoding("VYR could not acknowledge fleet result"));
  // The queue takes a list of ids, so a single id is still wrapped in an array:
  // {"eventIds":["e1"]} for the id "e1".
  json::SortedJson body = {{"eventIds", json::SortedJson::array({std::string(event_id)})}};
  auto answer = signed_json(Origin::connect, "/v1/rendezvous/ack", json::to_compact(body), device_id, secrets);
  if (!answer) return err(std::move(answer).error());
  return {};
}

// Has three outcomes: an error for a message that fails a check, an empty optional for a readable
// message of another kind, and a result. The checks run from the outside in: recipient, sender,
// decryption, schema, content, and last the agreement of content and sender.
TargetResult<std::optional<relay::FleetResult>> TargetClient::decode_fleet_result(
    const TargetConfig& config, const TargetSecretStore& secrets, const relay::RendezvousEvent& event) const {
  if (event.to_device_id != config.device_id) {
    return err(protocol("VYR fleet result has an invalid recipient binding"));
  }
  // The credential travels with the event itself, so it is checked against the pinned trust before
  // any of its fields are relied on.
  auto sender = relay::verify_envelope<relay::DeviceCredential>(event.sender_credential, pin_);
  if (!sender) return err(map_agent(sender.error()));
  // Ties the verified credential to the id the event claims to come from. That id then goes into
  // decryption, so the two must agree first.
  if (sender->device_id != event.from_device_id || !detail::is_agent_of(*sender, config)) {
    return err(protocol("VYR fleet result sender is not an authorized agent"));
  }

  // The private key is read once recipient and sender have been accepted; a misdirected event
  // never causes it to be loaded.
  auto stored = secrets.encryption();
  if (!stored) return err(std::move(stored).error());
  // The copy below writes into an array of exactly this size, so a longer secret would overrun it.
  // TargetSecretStore checks the length too, but the copy does not depend on that.
  if (stored->size() != kIdentitySecretBytes) {
    return err(TargetError::identity("The VYR target encryption identity has an invalid length"));
  }
  SecretArray<kIdentitySecretBytes> secret;
  std::copy(stored->bytes().begin(), stored->bytes().end(), secret.bytes.begin());
  // Cleared as soon as it is copied, so the store's buffer does not hold the key during decryption
  // and parsing.
  wipe(stored->bytes());
  auto plaintext = relay::decrypt_rendezvous(secret.bytes, event.from_device_id, event.to_device_id, event.ciphertext);
  if (!plaintext) return err(map_agent(plaintext.error()));

  auto value = json::parse_strict(plaintext->view());
  if (!value) return err(protocol("VYR fleet result is malformed"));
  // A value that is not an object gets the end iterator, which keeps the tests below valid. Their
  // order matters: the string is read last, once the field is known to exist and to be a string.
  // Both [1] and {"schema":5} therefore count as another kind of message.
  const auto schema = value->is_object() ? value->find("schema") : value->end();
  if (!value->is_object() || schema == value->end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != relay::kFleetResultSchema) {
    return std::optional<relay::FleetResult>();  // another kind of message
  }
  // From here the message has declared itself a fleet result, so a bad shape is an error and is no
  // longer passed over.
  auto result = relay::read_fleet_result(*value);
  if (!result) return err(protocol("VYR fleet result is malformed"));
  if (auto valid = result->validate(config.repository_id, config.device_id); !valid) {
    return err(map_agent(valid.error()));
  }
  // The agent named inside the result must be the one whose credential came with it; otherwise one
  // authorized agent could report in the name of another.
  if (result->agent_device_id != sender->device_id) {
    return err(protocol("VYR fleet result does not match its authenticated sender"));
  }
  return std::optional<relay::FleetResult>(std::move(result).value());
}

// Does one poll and hands over at most one result, in the order decode, convert the time, store,
// acknowledge. Without a command id it accepts the result of any command.
TargetResult<std::optional<PolledFleetResult>> TargetClient::poll_result(const TargetConfig& config,
                                                                         const TargetSecretStore& secrets,
                                                                         std::optional<std::string_view> command_id,
                                                                         std::uint8_t wait_seconds,
                                                                         const FleetResultStore& store) const {
  // Both request checks come before the network call, so an invalid request leaves the queue
  // untouched.
  if (wait_seconds > kMaxPollWaitSeconds) return err(protocol(kRequestInvalid));
  if (command_id && (command_id->size() < relay::kFleetCommandIdPrefix.size() ||
                     command_id->substr(0, relay::kFleetCommandIdPrefix.size()) != relay::kFleetCommandIdPrefix)) {
    return err(protocol(kRequestInvalid));
  }
  auto polled = poll_rendezvous(config.device_id, secrets, wait_seconds);
  if (!polled) return err(std::move(polled).error());
  for (const relay::RendezvousEvent& event : polled->events) {
    auto decoded = decode_fleet_result(config, secrets, event);
    if (!decoded) return err(std::move(decoded).error());
    // Other messages and results of other commands stay queued for their
    // own readers.
    if (!*decoded || (command_id && (*decoded)->command_id != *command_id)) continue;
    // Converted before storing, so an event with an unreadable time is neither kept nor
    // acknowledged.
    auto received_at = canonical_event_created_at(event.created_at);
    if (!received_at) return err(std::move(received_at).error());
    PolledFleetResult out{std::move(**decoded), std::move(received_at).value()};
    // Kept before the acknowledgement: a crash between the two re-delivers
    // the result rather than losing it.
    if (store) {
      // The store callback is optional. If it fails, the function returns before the
      // acknowledgement and the event stays queued.
      if (auto kept = store(out); !kept) return err(std::move(kept).error());
    }
    // When this fails the caller gets an error although the result has already been stored. The
    // event may then come again, so a store has to cope with seeing the same result twice.
    if (auto acked = ack_rendezvous(config.device_id, secrets, event.id); !acked) {
      return err(std::move(acked).error());
    }
    return std::optional<PolledFleetResult>(std::move(out));
  }
  // An empty success means that this poll brought nothing matching. There is no retry here;
  // waiting longer is up to the caller.
  return std::optional<PolledFleetResult>();
}

TargetResult<std::optional<PolledFleetResult>> TargetClient::poll_fleet_result(const TargetConfig& config,
                                                                               const TargetSecretStore& secrets,
                                                                               std::string_view command_id,
                                                                               std::uint8_t wait_seconds,
                                                                               const FleetResultStore& store) const {
  return poll_result(config, secrets, command_id, wait_seconds, store);
}

TargetResult<std::optional<PolledFleetResult>> TargetClient::poll_next_fleet_result(
    const TargetConfig& config, const TargetSecretStore& secrets, std::uint8_t wait_seconds,
    const FleetResultStore& store) const {
  // Without an id both the prefix check and the command filter are skipped, so the first fleet
  // result in the answer is taken.
  return poll_result(config, secrets, std::nullopt, wait_seconds, store);
}

}  // namespace vyr::client
