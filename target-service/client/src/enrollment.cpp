// Enrolment, the two unsigned service documents, and presence.
#include "vyr/client/target_client.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/text.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/directory.hpp"
#include "vyr/relay/rendezvous.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/state/evidence.hpp"

namespace vyr::client {
namespace {

constexpr const char* kNotBound = "VYR target enrollment credential did not bind this device";

TargetError protocol(const char* sentence) { return TargetError::protocol(sentence); }

// The answer binds this device only when the signed credential and the
// device record both name the keys that were sent, and the repository is one
// the evidence store can record; checked before anything is stored.
bool binds_this_device(const relay::EnrollmentResponse& answer, const relay::DeviceCredential& credential,
                       std::string_view signing_key, std::string_view encryption_key) {
  const relay::Device& device = answer.device;
  return answer.request_signature_schema == relay::kRequestSigningTag && credential.role == "target" &&
         device.role == "target" && device.id == credential.device_id &&
         device.repository_id == credential.repository_id && device.signing_public_key == signing_key &&
         device.encryption_public_key == encryption_key && credential.signing_public_key == signing_key &&
         credential.encryption_public_key == encryption_key &&
         state::is_evidence_repository_id(credential.repository_id);
}

// A published document's payload once its envelope verifies and `check`
// accepts it; none stays none.
template <class Payload, class Check>
TargetResult<std::optional<Payload>> verified_document(TargetResult<std::optional<relay::SignedEnvelope>> envelope,
                                                       const relay::TrustPin& pin, Check check) {
  if (!envelope) return err(std::move(envelope).error());
  if (!*envelope) return std::optional<Payload>();
  auto payload = relay::verify_envelope<Payload>(**envelope, pin);
  if (!payload) return err(map_agent(payload.error()));
  if (auto valid = check(*payload); !valid) return err(map_agent(valid.error()));
  return std::optional<Payload>(std::move(payload).value());
}

}  // namespace

std::vector<std::string> target_presence_capabilities() {
  return {kTargetPresenceCapabilities.begin(), kTargetPresenceCapabilities.end()};
}

bool published_agent_update(std::optional<std::string_view> agent_version,
                            const std::optional<relay::ProductRelease>& release) {
  if (!agent_version || !release) return false;
  return relay::release_is_newer(*agent_version, *release);
}

TargetResult<std::optional<relay::SignedEnvelope>> TargetClient::service_document(std::string_view path) const {
  auto prepared = request(Origin::api, path, "GET");
  if (!prepared) return err(std::move(prepared).error());
  auto answer = send(*prepared);
  if (!answer) return err(std::move(answer).error());
  if (answer->status() == 404) return std::optional<relay::SignedEnvelope>();
  auto envelope = read_json_as(*answer, relay::read_signed_envelope);
  if (!envelope) return err(std::move(envelope).error());
  return std::optional<relay::SignedEnvelope>(std::move(envelope).value());
}

TargetResult<std::optional<relay::CompatibilityPayload>> TargetClient::compatibility() const {
  return verified_document<relay::CompatibilityPayload>(service_document("/v1/compatibility"), pin_, [&](const auto& p) {
    return relay::validate_compatibility_for_product(p, "target", kTargetVersion, clock_->now());
  });
}

TargetResult<std::optional<relay::ReleaseCatalogPayload>> TargetClient::release_catalog() const {
  return verified_document<relay::ReleaseCatalogPayload>(service_document("/v1/releases"), pin_, [&](const auto& c) {
    return relay::validate_release_catalog(c, kTargetVersion, clock_->now());
  });
}

TargetResult<TargetConfig> TargetClient::enroll(std::string_view invitation,
                                                const std::filesystem::path& repository_path,
                                                const TargetSecretStore& secrets,
                                                const std::filesystem::path& config_path) const {
  if (invitation.size() < kMinInvitationBytes || invitation.size() > kMaxInvitationBytes ||
      !repository_path.is_absolute()) {
    return err(protocol("VYR target enrollment input is invalid"));
  }

  // The directory: a 404 is a failure here, unlike the other documents.
  auto prepared = request(Origin::api, "/v1/directory", "GET");
  if (!prepared) return err(std::move(prepared).error());
  auto answer = send(*prepared);
  if (!answer) return err(std::move(answer).error());
  auto envelope = read_json_as(*answer, relay::read_signed_envelope);
  if (!envelope) return err(std::move(envelope).error());
  auto directory = relay::verify_envelope<relay::DirectoryPayload>(*envelope, pin_);
  if (!directory) return err(map_agent(directory.error()));
  if (auto valid = relay::validate_directory(*directory, pin_, api_origin_, connect_origin_, clock_->now());
      !valid) {
    return err(map_agent(valid.error()));
  }
  if (auto policy = compatibility(); !policy) return err(std::move(policy).error());
  if (!directory->relay) return err(protocol("VYR ciphertext relay is not enabled"));

  SecretBytes seed(kIdentitySecretBytes);
  SecretBytes encryption(kIdentitySecretBytes);
  SecretBytes repository(kIdentitySecretBytes);
  for (SecretBytes* secret : {&seed, &encryption, &repository}) {
    if (!random_->fill(secret->bytes())) return err(protocol("Secure randomness is unavailable"));
  }
  auto key = signing_key(seed);
  if (!key) return err(std::move(key).error());
  auto encryption_public = relay::rendezvous_public_key(
      std::span<const std::uint8_t, 32>(encryption.data(), kIdentitySecretBytes));
  if (!encryption_public) return err(map_agent(encryption_public.error()));
  const std::string signing_text = base64url::encode(key->public_key());
  const std::string encryption_text = base64url::encode(*encryption_public);

  // The writer would replace bytes that are not UTF-8: the invitation would
  // not go out unchanged.
  if (!text::is_valid_utf8(invitation)) return err(TargetError::encoding("VYR could not prepare target enrollment"));
  json::Json request_body = json::Json::object();
  request_body["encryptionPublicKey"] = encryption_text;
  request_body["invitation"] = std::string(invitation);
  request_body["platform"] = "macos";
  request_body["role"] = "target";
  request_body["signingPublicKey"] = signing_text;
  auto enroll_request = request(Origin::api, "/v1/enroll", "POST");
  if (!enroll_request) return err(std::move(enroll_request).error());
  // The body holds the invitation: the request's copy is wiped on every path.
  WipeOnExit wipe_body(enroll_request->body);
  enroll_request->body = json::to_compact(request_body);
  wipe(request_body["invitation"].get_ref<std::string&>());
  enroll_request->headers.emplace_back("Content-Type", "application/json");

  auto enrolled = send(*enroll_request);
  if (!enrolled) return err(std::move(enrolled).error());
  auto response = read_json_as(*enrolled, relay::read_enrollment_response);
  if (!response) return err(std::move(response).error());
  auto credential = relay::verify_envelope<relay::DeviceCredential>(response->credential, pin_);
  if (!credential) return err(map_agent(credential.error()));
  if (!binds_this_device(*response, *credential, signing_text, encryption_text)) return err(protocol(kNotBound));

  if (auto put = secrets.put(seed.bytes(), encryption.bytes(), repository.bytes()); !put) {
    return err(std::move(put).error());
  }
  TargetConfig config;
  config.schema = std::string(kTargetConfigSchema);
  config.device_id = credential->device_id;
  config.tenant_id = credential->tenant_id;
  config.repository_id = credential->repository_id;
  config.signing_public_key = signing_text;
  config.encryption_public_key = encryption_text;
  config.api_origin = api_origin_;
  config.connect_origin = connect_origin_;
  config.service_key_id = pin_.key_id;
  config.repository_path = repository_path;
  config.enrolled_at = time::format_desktop(clock_->now());
  if (auto saved = config::save_atomic(config_path, config); !saved) {
    secrets.clear();
    return err(std::move(saved).error());
  }
  if (auto opened = repository::TargetRepository::open(repository_path); !opened) {
    return err(TargetError::repository(std::move(opened).error()));
  }
  return config;
}

TargetResult<void> TargetClient::announce(const TargetConfig& config, const TargetSecretStore& secrets) const {
  if (auto policy = compatibility(); !policy) return err(std::move(policy).error());
  json::Json body = json::Json::object();
  body["capabilities"] = json::array_of(target_presence_capabilities());
  body["endpoints"] = json::Json::array();
  auto answer = signed_json(Origin::api, "/v1/presence", json::to_compact(body), config.device_id, secrets);
  if (!answer) return err(std::move(answer).error());
  return {};
}

}  // namespace vyr::client
