#pragma once
// The blocking HTTPS client through which both programs talk to the relay
// service: two origins (API and connect), the service's trust pin, signed
// device requests, bounded reading of answers and the retry rule.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "vyr/client/agent_status.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/constants.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/client/relay_records.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/compatibility.hpp"
#include "vyr/relay/devices.hpp"
#include "vyr/relay/fleet_command.hpp"
#include "vyr/relay/fleet_result.hpp"
#include "vyr/relay/managed_policy.hpp"
#include "vyr/relay/release_catalog.hpp"
#include "vyr/relay/rendezvous_queue.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/relay/random.hpp"
#include "vyr/relay/request_signing.hpp"
#include "vyr/relay/trust_pin.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::client {

template <class T>
using TargetResult = Result<T, TargetError>;

// Which of the service's two origins a request goes to.
enum class Origin { api, connect };

// A request ready to send: the caller may add headers and set the body.
struct PreparedRequest {
  std::string method;  // "GET" or "POST"
  std::string url;     // origin + path
  std::string path;    // as signed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Bounded by the stall limit rather than the whole-request limit.
  bool stall_timed = false;
};

// The time limits of every request; tests shorten them.
struct TransferLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds request = kRequestTimeout;  // a whole request, data-plane ones aside
  std::chrono::milliseconds stall = kStallTimeout;      // no byte moved, for data-plane requests
};

namespace detail {
class Transfer;
class ConnectionShare;

// Records the relay keeps listing that this target can neither take nor
// refuse (an unaddressable commit value, another target's object): each is
// reported by the first successful cycle that meets it and not again by the
// same client, that is once per receiver process. Only a digest of each is
// kept, at most kMaxRemembered; past that the oldest is forgotten.
class ReportedOnce {
 public:
  static constexpr std::size_t kMaxRemembered = 4'096;
  // The record's digest when it has not been reported yet; none otherwise.
  std::optional<std::string> unreported(std::string_view record);
  // The digests of what a cycle that succeeded has reported.
  void remember(std::vector<std::string> digests);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> seen_;
  std::deque<std::string> order_;
};
}

// A fleet result taken from the rendezvous queue, with its event's creation
// time in canonical RFC 3339 (the history's receivedAt).
struct PolledFleetResult {
  relay::FleetResult result;
  std::string received_at;
};

// Keeps a polled result before its event is acknowledged; a failure leaves
// the event queued, so a later poll returns the result again.
using FleetResultStore = std::function<Result<void, TargetError>(const PolledFleetResult&)>;

// A received answer whose status and headers have arrived and whose body has
// not been read yet (the transfer is held open). Read it with read_bytes.
class Answer {
 public:
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();

  long status() const;
  // The Content-Length the answer declared, if any.
  std::optional<std::uint64_t> declared_length() const;

 private:
  friend class TargetClient;
  friend TargetResult<std::string> read_bytes(Answer& answer, std::size_t limit);
  explicit Answer(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

// What a client is built with besides its origins and pin. Only tests set a
// CA file (the system's trust store is used otherwise), a clock or a random
// source.
struct ClientOptions {
  std::optional<std::filesystem::path> ca_file;
  const time::Clock* clock = nullptr;      // the system clock when null
  relay::RandomSource* random = nullptr;   // the system random source when null
  TransferLimits limits;
  // Once set (from any thread), every request in flight ends within a fifth
  // of a second and every later one fails before it is sent (Service "the
  // request was stopped"): a receiver asked to stop does not wait for the
  // network.
  const std::atomic<bool>* stop = nullptr;
};

// Pauses between attempts; tests pass a recording one.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
inline void real_sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

class TargetClient {
 public:
  // Both origins must be valid HTTPS origins ("VYR target origins must be
  // HTTPS origins", tested before the pin) and the pin's key usable ("VYR
  // target trust pin is invalid"). Every trailing "/" is removed from the
  // kept origin texts. Requests go to the origin as the URL Standard reads
  // it (scheme, host, port), so a text it accepts but normalises reaches
  // that host and no other. Call it before starting threads that use the
  // client: the first call sets up the HTTP library for the process.
  static TargetResult<TargetClient> create(std::string_view api_origin, std::string_view connect_origin,
                                           relay::TrustPin pin, ClientOptions options = {});

  // Reads trust-v1.json (links followed; at most 16,385 bytes are read).
  static TargetResult<relay::TrustPin> load_trust(const std::filesystem::path& path);

  const std::string& api_origin() const { return api_origin_; }
  const std::string& connect_origin() const { return connect_origin_; }
  const relay::TrustPin& trust_pin() const { return pin_; }

  // Signs a request as the device: the seed is read from the store anew for
  // this request. The caller adds any header and the body (a GET has none;
  // its signature covers the empty body).
  TargetResult<PreparedRequest> signed_request(Origin origin, std::string_view path, std::string_view method,
                                               std::string_view body, std::string_view device_id,
                                               const TargetSecretStore& secrets) const;

  // An unsigned request ("GET" or "POST") to the origin and path.
  TargetResult<PreparedRequest> request(Origin origin, std::string_view path, std::string_view method) const;

  // Sends and waits for the status and headers; a failure to connect, a TLS
  // failure, a refused scheme or a timeout is Service with the HTTP library's
  // text.
  TargetResult<Answer> send(const PreparedRequest& request) const;

  // A signed POST of `body` as JSON; the answer is any JSON value.
  TargetResult<json::Json> signed_json(Origin origin, std::string_view path, std::string_view body,
                                       std::string_view device_id, const TargetSecretStore& secrets) const;
  // The peers form: POST "/v1/peers" with "{}" on the API origin.
  TargetResult<relay::PeersResponse> signed_peers(std::string_view device_id,
                                                  const TargetSecretStore& secrets) const;

  const time::Clock& clock() const { return *clock_; }
  relay::RandomSource& random() const { return *random_; }

  // ---- Enrolment, compatibility and presence

  // Makes this device the target of one repository with a one-time
  // invitation (40 to 80 bytes): checks the signed directory and the
  // compatibility policy, creates the identity and the repository root
  // secret, registers the device, requires the signed credential to bind
  // exactly the keys sent, then stores the identity, writes config.json and
  // opens the repository. Nothing local changes before the answer is
  // accepted; a failed config.json write leaves the store empty.
  TargetResult<TargetConfig> enroll(std::string_view invitation, const std::filesystem::path& repository_path,
                                    const TargetSecretStore& secrets,
                                    const std::filesystem::path& config_path) const;
  // The presence of the ten target tags, after the compatibility policy.
  TargetResult<void> announce(const TargetConfig& config, const TargetSecretStore& secrets) const;
  // The verified, valid documents; none when the service answers 404.
  TargetResult<std::optional<relay::CompatibilityPayload>> compatibility() const;
  TargetResult<std::optional<relay::ReleaseCatalogPayload>> release_catalog() const;

  // ---- Agents

  // One record per peer, sorted by deviceId in byte order. One peer that
  // does not verify or is not an agent of this tenant and repository fails
  // the whole list.
  TargetResult<std::vector<TargetAgentStatus>> agents(const TargetConfig& config,
                                                      const TargetSecretStore& secrets) const;

  // ---- Invitations and repository-key provisioning

  TargetResult<std::string> create_agent_invitation(const TargetConfig& config,
                                                    const TargetSecretStore& secrets) const;
  // Offers the repository root secret, sealed for each agent whose presence
  // awaits it and whose credential is valid now; answers the offers sent.
  // The first failure ends the call; offers already sent stay sent.
  TargetResult<std::size_t> provision_waiting_agents(const TargetConfig& config,
                                                     const TargetSecretStore& secrets) const;

  // ---- Fleet commands, results and policy (rendezvous queue)

  TargetResult<relay::FleetCommand> new_fleet_command(const TargetConfig& config, std::string_view action,
                                                      std::optional<std::string> path,
                                                      std::vector<std::string> sources) const;
  TargetResult<void> send_fleet_command(const TargetConfig& config, const TargetSecretStore& secrets,
                                        std::string_view agent_device_id, const relay::FleetCommand& command) const;
  TargetResult<void> send_agent_policy(const TargetConfig& config, const TargetSecretStore& secrets,
                                       std::string_view agent_device_id, const relay::ManagedPolicy& policy) const;
  // One long poll of this device's queue, sent once.
  TargetResult<relay::RendezvousPollResponse> poll_rendezvous(std::string_view device_id,
                                                              const TargetSecretStore& secrets,
                                                              std::uint8_t wait_seconds) const;
  TargetResult<void> ack_rendezvous(std::string_view device_id, const TargetSecretStore& secrets,
                                    std::string_view event_id) const;
  // The event's validated fleet result; none when its plaintext is not one.
  TargetResult<std::optional<relay::FleetResult>> decode_fleet_result(const TargetConfig& config,
                                                                      const TargetSecretStore& secrets,
                                                                      const relay::RendezvousEvent& event) const;
  // The first result of `command_id` (or of any command) in one poll: it is
  // handed to `store` and only then acknowledged. Other events stay queued.
  TargetResult<std::optional<PolledFleetResult>> poll_fleet_result(const TargetConfig& config,
                                                                   const TargetSecretStore& secrets,
                                                                   std::string_view command_id,
                                                                   std::uint8_t wait_seconds,
                                                                   const FleetResultStore& store) const;
  TargetResult<std::optional<PolledFleetResult>> poll_next_fleet_result(const TargetConfig& config,
                                                                        const TargetSecretStore& secrets,
                                                                        std::uint8_t wait_seconds,
                                                                        const FleetResultStore& store) const;

  // ---- Receive cycle

  // Stores the pending objects, then verifies and publishes the pending
  // commits. The counters come back only when the whole cycle succeeds;
  // work done before a failure stays done.
  TargetResult<ReceiveEvidence> receive_once_with_evidence(const TargetConfig& config,
                                                           const TargetSecretStore& secrets,
                                                           const Sleeper& sleep = real_sleep) const;
  // The same cycle, with `stop` tested before each object and each commit:
  // once it is set the cycle ends there with none. What was finished stays
  // done; the record in hand is finished first, so nothing is left half
  // stored or half published.
  TargetResult<std::optional<ReceiveEvidence>> receive_until_stopped(const TargetConfig& config,
                                                                     const TargetSecretStore& secrets,
                                                                     const std::atomic<bool>& stop,
                                                                     const Sleeper& sleep = real_sleep) const;
  TargetResult<void> reject_relay_object(std::string_view device_id, const TargetSecretStore& secrets,
                                         const RelayObject& object) const;
  TargetResult<void> reject_relay_commit(std::string_view device_id, const TargetSecretStore& secrets,
                                         std::string_view commit_id, const Sleeper& sleep = real_sleep) const;
  // The published point's evidence ("pending", then "acknowledged" once the
  // relay has taken the signed receipt).
  TargetResult<void> receive_commit(const TargetConfig& config, const TargetSecretStore& secrets,
                                    const RelayCommit& commit, const repository::SnapshotVerification& verification,
                                    const Sleeper& sleep = real_sleep) const;

 private:
  TargetResult<std::optional<PolledFleetResult>> poll_result(const TargetConfig& config,
                                                             const TargetSecretStore& secrets,
                                                             std::optional<std::string_view> command_id,
                                                             std::uint8_t wait_seconds,
                                                             const FleetResultStore& store) const;
  // GET of an unsigned service document; none on 404.
  TargetResult<std::optional<relay::SignedEnvelope>> service_document(std::string_view path) const;

  TargetClient() = default;
  const std::string& base_url(Origin origin) const { return origin == Origin::api ? api_url_ : connect_url_; }

  std::string api_origin_;
  std::string connect_origin_;
  std::string api_url_;      // "https://" host [":" port], as the URL Standard serialises it
  std::string connect_url_;
  relay::TrustPin pin_;
  std::optional<std::string> ca_file_;
  TransferLimits limits_;
  const std::atomic<bool>* stop_ = nullptr;
  const time::Clock* clock_ = nullptr;
  relay::RandomSource* random_ = nullptr;
  std::shared_ptr<detail::ConnectionShare> connections_;  // kept open between requests
  std::shared_ptr<detail::ReportedOnce> reported_ = std::make_shared<detail::ReportedOnce>();
};

// Status first (2xx, else Service "VYR service returned HTTP " + status),
// then the declared length (over `limit`: Protocol "VYR service response is
// too large", unread), then at most limit + 1 bytes of the body.
TargetResult<std::string> read_bytes(Answer& answer, std::size_t limit);

// read_bytes with 524,288 bytes, then strict JSON with nothing but
// whitespace after the value ("VYR service response is invalid").
TargetResult<json::Json> read_json(Answer& answer);
TargetResult<json::Json> parse_json_answer(std::string_view bytes);

// read_json, then the caller's record reader; its refusal is "VYR service
// response is invalid" too.
template <class Reader>
auto read_json_as(Answer& answer, Reader reader)
    -> TargetResult<typename std::invoke_result_t<Reader, const json::Json&>::value_type> {
  auto value = read_json(answer);
  if (!value) return err(std::move(value).error());
  auto record = reader(*value);
  if (!record) return err(TargetError::protocol("VYR service response is invalid"));
  return std::move(record).value();
}
// The same for a reader of the JSON text itself (one that streams a long
// list rather than hold its whole tree): a refusal of the text or of the
// record is "VYR service response is invalid".
template <class Reader>
auto read_json_text_as(Answer& answer, Reader reader)
    -> TargetResult<typename std::invoke_result_t<Reader, std::string_view>::value_type> {
  auto bytes = read_bytes(answer, kMaxJsonAnswerBytes);
  if (!bytes) return err(std::move(bytes).error());
  auto record = reader(*bytes);
  if (!record) return err(TargetError::protocol("VYR service response is invalid"));
  return std::move(record).value();
}

// The Ed25519 key of a 32-byte seed; another length is Identity "VYR target
// signing identity has an invalid length".
TargetResult<relay::SigningKey> signing_key(const SecretBytes& seed);

// Adds "X-VYR-Device", "X-VYR-Timestamp", "X-VYR-Nonce", "X-VYR-Signature".
void apply_headers(PreparedRequest& request, const relay::SignedHeaders& headers);

// Every relay-protocol error is Protocol "VYR signed service response failed
// verification"; the protocol's own sentence is dropped.
TargetError map_agent(const relay::AgentError& error);

// The ten tags a target announces, in order.
std::vector<std::string> target_presence_capabilities();

// Whether the catalog's agent release is an update the agent may take;
// false when either is absent.
bool published_agent_update(std::optional<std::string_view> agent_version,
                            const std::optional<relay::ProductRelease>& release);

// The event time rewritten in canonical RFC 3339 with its own offset ("Z"
// as "+00:00", fractional seconds only when not zero, in groups of three).
TargetResult<std::string> canonical_event_created_at(std::string_view text);


// Runs `operation` up to 5 times, pausing 250, 500, 1,000 and 2,000 ms after
// the failures; returns the first success or the fifth failure. Every
// failure is retried alike.
template <class Operation>
auto retry_request(Operation&& operation, const Sleeper& sleep = real_sleep) -> std::invoke_result_t<Operation&> {
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (int attempt = 1;; ++attempt) {
    auto result = operation();
    if (result || attempt == kRetryAttempts) return result;
    sleep(pause);
    pause *= 2;
  }
}

}  // namespace vyr::client
