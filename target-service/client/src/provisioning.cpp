// Agent invitations, and the repository root secret sealed for each agent
// that waits for it.
#include <algorithm>

#include "peers.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/text.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace vyr::client {
namespace {

bool awaits_key(const relay::Peer& peer) {
  if (!peer.presence) return false;
  const auto& tags = peer.presence->capabilities;
  return std::find(tags.begin(), tags.end(), kAwaitingRepositoryKeyTag) != tags.end();
}

// A credential that has ended no longer speaks for its device: the relay's
// peer list carries no revocation mark, so its end is what keeps a retired
// agent from receiving the repository secret.
bool credential_current(const relay::DeviceCredential& credential, time::Instant now) {
  auto expires = time::parse_rfc3339(credential.expires_at);
  return expires && *expires > now;
}

}  // namespace

TargetResult<std::string> TargetClient::create_agent_invitation(const TargetConfig& config,
                                                                const TargetSecretStore& secrets) const {
  auto answer = signed_json(Origin::api, "/v1/invitations", kInvitationRequestBody, config.device_id, secrets);
  if (!answer) return err(std::move(answer).error());
  if (answer->is_object()) {
    auto it = answer->find("invitation");
    if (it != answer->end() && it->is_string()) return it->get<std::string>();
  }
  return err(TargetError::protocol("VYR returned an invalid agent invitation"));
}

TargetResult<std::size_t> TargetClient::provision_waiting_agents(const TargetConfig& config,
                                                                 const TargetSecretStore& secrets) const {
  auto peers = signed_peers(config.device_id, secrets);
  if (!peers) return err(std::move(peers).error());
  std::size_t count = 0;
  for (const relay::Peer& peer : peers->peers) {
    // Presence expiry and device are not looked at: a waiting agent that
    // just went quiet still gets its key.
    if (!awaits_key(peer)) continue;
    auto credential = relay::verify_envelope<relay::DeviceCredential>(peer.credential, pin_);
    if (!credential) return err(map_agent(credential.error()));
    if (!detail::is_agent_of(*credential, config)) return err(TargetError::protocol(detail::kExceedsAuthority));
    if (!credential_current(*credential, clock_->now())) continue;

    if (!text::is_valid_utf8(config.repository_id)) {
      return err(TargetError::encoding("VYR could not prepare repository key offer"));
    }
    std::string plaintext;
    WipeOnExit wipe_plaintext(plaintext);
    {
      auto secret = secrets.repository();
      if (!secret) return err(std::move(secret).error());
      std::string secret_text = base64url::encode(secret->bytes());
      WipeOnExit wipe_text(secret_text);
      json::Json offer = json::Json::object();
      offer["issuedAt"] = time::format_desktop(clock_->now());
      offer["repositoryId"] = config.repository_id;
      offer["repositorySecret"] = secret_text;
      offer["schema"] = std::string(kRepositoryKeyOfferSchema);
      plaintext = json::to_compact(offer);
      wipe(offer["repositorySecret"].get_ref<std::string&>());
    }  // the secret's buffer and its text are wiped here
    auto sealed = relay::encrypt_rendezvous(credential->encryption_public_key, config.device_id,
                                            credential->device_id, detail::as_bytes(plaintext), *random_);
    wipe(plaintext);
    if (!sealed) return err(map_agent(sealed.error()));
    if (!text::is_valid_utf8(credential->device_id)) {
      return err(TargetError::encoding("VYR could not serialize repository key offer"));
    }

    json::SortedJson body = json::SortedJson::object();
    body["ciphertext"] = relay::rendezvous_ciphertext_json(*sealed);
    body["toDeviceId"] = credential->device_id;
    auto sent = signed_json(Origin::connect, "/v1/rendezvous/offer", json::to_compact(body), config.device_id,
                            secrets);
    if (!sent) return err(std::move(sent).error());
    ++count;
  }
  return count;
}

}  // namespace vyr::client
