/*
 * Builds, signs and sends a client's HTTPS requests to its api and connect origins, and reads the
 * answers within a size limit. A signed JSON call goes from signed_json through signed_request,
 * which makes the signature headers and the URL, to send, which starts a Transfer and wraps it in
 * an Answer. That Answer has its status and headers but its body may still be on the way, so
 * read_bytes can refuse it before reading. Clients come from create, which checks the origins and
 * the pin that later calls rely on. ReportedOnce stands apart: a bounded, locked memory of record
 * digests.
 */
#include "vyr/client/target_client.hpp"

#include "transfer.hpp"
#include "vyr/client/config.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/url.hpp"

namespace vyr::client {
namespace {

constexpr const char* kResponseInvalid = "VYR service response is invalid";

// Strips every slash at the end, so "host//" becomes "host" and text made only of slashes becomes
// empty.
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// "https://" + host [":" port] as the URL Standard serialises the origin:
// tabs, upper case, a default port or a "/." path in the text cannot send a
// request anywhere else.
std::string request_base(std::string_view origin) {
  // The parse result is dereferenced unchecked, so the text must already have passed
  // config::valid_https_origin, as create sees to.
  const auto url = url::parse_absolute_url(origin);
  std::string out = "https://" + url->host;
  if (!url->port.empty()) out += ":" + url->port;
  return out;
}

}  // namespace

// Three outcomes: nullopt means the record was already reported, an empty string means report it
// but there is nothing to remember, and a digest means it is new. Nothing is stored here; the
// digest counts as seen only once it is passed to remember, so two threads may both get it before
// then.
std::optional<std::string> detail::ReportedOnce::unreported(std::string_view record) {
  // A record that cannot be hashed is reported every time.
  auto digest = sha256_hex(record);
  if (!digest) return std::string();
  std::lock_guard lock(mutex_);
  if (seen_.contains(*digest)) return std::nullopt;
  return digest;
}

void detail::ReportedOnce::remember(std::vector<std::string> digests) {
  std::lock_guard lock(mutex_);
  for (std::string& digest : digests) {
    // Skipping duplicates keeps seen_ and order_ in step: a digest queued twice would be dropped
    // from seen_ at its first eviction while still waiting in order_. The insert copies the
    // string, so the move below leaves the set's entry intact.
    if (digest.empty() || !seen_.insert(digest).second) continue;
    order_.push_back(std::move(digest));
    // The oldest digest goes first, by time of insertion and not of last lookup; its record would
    // then be reported again. The erase must precede the pop, since it reads the front element.
    if (order_.size() > kMaxRemembered) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
  }
}

// These members are defined here because destroying the unique_ptr needs the full Transfer type,
// which transfer.hpp supplies.
Answer::Answer(std::unique_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {}
Answer::Answer(Answer&&) noexcept = default;
Answer& Answer::operator=(Answer&&) noexcept = default;
Answer::~Answer() = default;
// A moved-from Answer holds no transfer, so neither this nor declared_length may be called on it.
long Answer::status() const { return transfer_->status(); }
std::optional<std::uint64_t> Answer::declared_length() const { return transfer_->declared_length(); }

TargetResult<TargetClient> TargetClient::create(std::string_view api_origin, std::string_view connect_origin,
                                                relay::TrustPin pin, ClientOptions options) {
  if (!config::valid_https_origin(api_origin) || !config::valid_https_origin(connect_origin)) {
    return err(TargetError::configuration("VYR target origins must be HTTPS origins"));
  }
  if (!pin.verifying_key()) return err(TargetError::protocol("VYR target trust pin is invalid"));
  // Must come before ConnectionShare::create below, which already uses libcurl.
  detail::global_init();

  TargetClient client;
  // Each origin is kept in two forms: the configured text without its trailing slashes, and the
  // rebuilt base that requests are sent to.
  client.api_origin_ = without_trailing_slashes(api_origin);
  client.connect_origin_ = without_trailing_slashes(connect_origin);
  client.api_url_ = request_base(api_origin);
  client.connect_url_ = request_base(connect_origin);
  client.pin_ = std::move(pin);
  if (options.ca_file) client.ca_file_ = options.ca_file->string();
  client.limits_ = options.limits;
  client.stop_ = options.stop;
  // The clock, the random source and the stop flag are borrowed pointers, so those passed in
  // options must outlive the client and its copies.
  client.clock_ = options.clock ? options.clock : &time::system_clock();
  client.random_ = options.random ? options.random : &relay::system_random();
  // May be null; Transfer::start then leaves the share option unset and the client still works.
  client.connections_ = detail::ConnectionShare::create();
  return client;
}

TargetResult<relay::TrustPin> TargetClient::load_trust(const std::filesystem::path& path) {
  auto bytes = files::read_bounded(path, kMaxTrustPinBytes);
  if (!bytes) {
    if (bytes.error().kind == files::ReadRefusal::too_large) {
      return err(TargetError::configuration("VYR trust pin is too large"));
    }
    return err(TargetError::storage(bytes.error().system_message));
  }
  auto pin = relay::parse_trust_pin(*bytes);
  if (!pin) return err(TargetError::protocol("VYR trust pin is malformed"));
  // A pin can parse and still hold no usable key, so it is refused at loading; create repeats the
  // check for pins that come another way.
  if (!pin->verifying_key()) return err(TargetError::protocol("VYR trust pin is invalid"));
  return std::move(pin).value();
}

TargetResult<relay::SigningKey> signing_key(const SecretBytes& seed) {
  // Must precede the fixed-size span below, whose behaviour is undefined for any other length.
  if (seed.size() != relay::kEd25519SeedSize) {
    return err(TargetError::identity("VYR target signing identity has an invalid length"));
  }
  auto key = relay::SigningKey::from_seed(std::span<const std::uint8_t, relay::kEd25519SeedSize>(
      seed.data(), relay::kEd25519SeedSize));
  if (!key) return err(map_agent(key.error()));
  return std::move(key).value();
}

// Appends without replacing, so a second call on the same request would send each header twice.
void apply_headers(PreparedRequest& request, const relay::SignedHeaders& headers) {
  request.headers.emplace_back("X-VYR-Device", headers.device);
  request.headers.emplace_back("X-VYR-Timestamp", headers.timestamp);
  request.headers.emplace_back("X-VYR-Nonce", headers.nonce);
  request.headers.emplace_back("X-VYR-Signature", headers.signature);
}

// The agent error's detail is dropped, so callers cannot tell one such failure from another.
TargetError map_agent(const relay::AgentError&) {
  return TargetError::protocol("VYR signed service response failed verification");
}

TargetResult<PreparedRequest> TargetClient::request(Origin origin, std::string_view path,
                                                    std::string_view method) const {
  if (method != "GET" && method != "POST") {
    return err(TargetError::protocol("VYR target request method is unsupported"));
  }
  PreparedRequest out;
  out.method = std::string(method);
  out.path = std::string(path);
  // Joined with no separator: the base ends in the host or port, so the path must begin with "/".
  out.url = base_url(origin) + out.path;
  // A point's bytes move on the data plane, where a slow link must still
  // get through; the control plane and the long polls keep the whole-request
  // limit (a poll's wait is bounded by it).
  out.stall_timed = origin == Origin::connect && out.path.starts_with(kStallTimedPathPrefix);
  return out;
}

// The body is only signed here, not stored in the result; the caller must set the request's body
// to the same bytes, as signed_json does.
TargetResult<PreparedRequest> TargetClient::signed_request(Origin origin, std::string_view path,
                                                           std::string_view method, std::string_view body,
                                                           std::string_view device_id,
                                                           const TargetSecretStore& secrets) const {
  auto seed = secrets.signing();
  if (!seed) return err(std::move(seed).error());
  auto key = signing_key(*seed);
  if (!key) return err(std::move(key).error());
  // The binding (path, method, device) is checked before the clock or the
  // random source is used; a path with "?" never leaves the client.
  auto headers = relay::signed_headers(*key, device_id, method, path, body, clock_->now(), *random_);
  if (!headers) return err(map_agent(headers.error()));
  auto prepared = request(origin, path, method);
  if (!prepared) return prepared;
  apply_headers(*prepared, *headers);
  return prepared;
}

// An HTTP error status is still a success here; read_bytes is what turns it into an error.
TargetResult<Answer> TargetClient::send(const PreparedRequest& request) const {
  auto transfer = detail::Transfer::start(request, detail::TransferSettings{ca_file_, limits_, stop_}, connections_);
  if (!transfer) return err(std::move(transfer).error());
  return Answer(std::move(transfer).value());
}

// Call once per Answer, as the body is moved out of the transfer. Redirects are not followed, so a
// 302 is refused here like any other status outside 200 to 299.
TargetResult<std::string> read_bytes(Answer& answer, std::size_t limit) {
  const long status = answer.status();
  if (status < 200 || status > 299) {
    return err(TargetError::service("VYR service returned HTTP " + std::to_string(status)));
  }
  // A declared length equal to the limit passes. When none is declared, read_body still enforces
  // the limit as the bytes arrive.
  if (auto declared = answer.declared_length(); declared && *declared > limit) {
    return err(TargetError::protocol("VYR service response is too large"));
  }
  return answer.transfer_->read_body(limit);
}

TargetResult<json::Json> parse_json_answer(std::string_view bytes) {
  // The strict reader allows only space, tab, LF and CR after the value.
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return err(TargetError::protocol(kResponseInvalid));
  return std::move(parsed).value();
}

TargetResult<json::Json> read_json(Answer& answer) {
  auto bytes = read_bytes(answer, kMaxJsonAnswerBytes);
  if (!bytes) return err(std::move(bytes).error());
  return parse_json_answer(*bytes);
}

TargetResult<json::Json> TargetClient::signed_json(Origin origin, std::string_view path, std::string_view body,
                                                   std::string_view device_id,
                                                   const TargetSecretStore& secrets) const {
  auto prepared = signed_request(origin, path, "POST", body, device_id, secrets);
  if (!prepared) return err(std::move(prepared).error());
  // Added after signing, so the content type is not covered by the signature.
  prepared->headers.emplace_back("Content-Type", "application/json");
  prepared->body = std::string(body);  // exactly the bytes that were hashed
  auto answer = send(*prepared);
  if (!answer) return err(std::move(answer).error());
  return read_json(*answer);
}

TargetResult<relay::PeersResponse> TargetClient::signed_peers(std::string_view device_id,
                                                              const TargetSecretStore& secrets) const {
  auto value = signed_json(Origin::api, "/v1/peers", "{}", device_id, secrets);
  if (!value) return err(std::move(value).error());
  // JSON that parses but does not read as a peers response gives the same error as JSON that does
  // not parse.
  auto peers = relay::read_peers_response(*value);
  if (!peers) return err(TargetError::protocol(kResponseInvalid));
  return std::move(peers).value();
}

}  // namespace vyr::client
