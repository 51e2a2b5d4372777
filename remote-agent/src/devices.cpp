#include "vyr/relay/devices.hpp"

#include "json_record.hpp"

namespace vyr::relay {

using json::Record;
using json::take;

Result<Device, std::string> read_device(const json::Json& value) {
  return json::read_record<Device>(
      value, "device",
      {"id", "tenantId", "repositoryId", "role", "platform", "signingPublicKey", "encryptionPublicKey", "createdAt",
       "revokedAt"},
      [&](const json::Record& o, Device& d, std::string& fault) {
        return take(o.text("id"), d.id, fault) && take(o.text("tenantId"), d.tenant_id, fault) &&
               take(o.text("repositoryId"), d.repository_id, fault) && take(o.text("role"), d.role, fault) &&
               take(o.text("platform"), d.platform, fault) &&
               take(o.text("signingPublicKey"), d.signing_public_key, fault) &&
               take(o.text("encryptionPublicKey"), d.encryption_public_key, fault) &&
               take(o.text("createdAt"), d.created_at, fault) &&
               // revokedAt may be absent (read as empty) but never null.
               (o.find("revokedAt") == nullptr || take(o.text("revokedAt"), d.revoked_at, fault));
      });
}

Result<DeviceCredential, std::string> read_device_credential(const json::Json& value) {
  return json::read_record<DeviceCredential>(
      value, "device credential",
      {"schema", "issuedAt", "expiresAt", "deviceId", "tenantId", "repositoryId", "role", "platform",
       "signingPublicKey", "encryptionPublicKey"},
      [&](const json::Record& o, DeviceCredential& c, std::string& fault) {
        return take(o.text("schema"), c.schema, fault) && take(o.text("issuedAt"), c.issued_at, fault) &&
               take(o.text("expiresAt"), c.expires_at, fault) && take(o.text("deviceId"), c.device_id, fault) &&
               take(o.text("tenantId"), c.tenant_id, fault) && take(o.text("repositoryId"), c.repository_id, fault) &&
               take(o.text("role"), c.role, fault) && take(o.text("platform"), c.platform, fault) &&
               take(o.text("signingPublicKey"), c.signing_public_key, fault) &&
               take(o.text("encryptionPublicKey"), c.encryption_public_key, fault);
      });
}

Result<Presence, std::string> read_presence(const json::Json& value) {
  return json::read_record<Presence>(
      value, "presence", {"deviceId", "capabilities", "endpoints", "updatedAt", "expiresAt"},
      [&](const json::Record& o, Presence& p, std::string& fault) {
        return take(o.text("deviceId"), p.device_id, fault) &&
               take(o.text_list("capabilities", false), p.capabilities, fault) &&
               take(o.text_list("endpoints", false), p.endpoints, fault) &&
               take(o.text("updatedAt"), p.updated_at, fault) && take(o.text("expiresAt"), p.expires_at, fault);
      });
}

Result<Peer, std::string> read_peer(const json::Json& value) {
  auto o = Record::open(value, "peer", {"credential", "presence"});
  if (!o) return err(std::move(o).error());
  auto credential_value = o->object("credential");
  if (!credential_value) return err(std::move(credential_value).error());
  auto credential = read_signed_envelope(**credential_value);
  if (!credential) return err(std::move(credential).error());
  auto presence_value = o->optional_object("presence");  // absent and null alike
  if (!presence_value) return err(std::move(presence_value).error());
  Peer peer{std::move(*credential), std::nullopt};
  if (*presence_value != nullptr) {
    auto presence = read_presence(**presence_value);
    if (!presence) return err(std::move(presence).error());
    peer.presence = std::move(*presence);
  }
  return peer;
}

Result<PeersResponse, std::string> read_peers_response(const json::Json& value) {
  auto o = Record::open(value, "peers answer", {"peers"});
  if (!o) return err(std::move(o).error());
  auto list = o->array("peers");
  if (!list) return err(std::move(list).error());
  PeersResponse response;
  response.peers.reserve((*list)->size());
  for (const auto& element : **list) {
    auto peer = read_peer(element);
    if (!peer) return err(std::move(peer).error());
    response.peers.push_back(std::move(*peer));
  }
  return response;
}

Result<EnrollmentResponse, std::string> read_enrollment_response(const json::Json& value) {
  auto o = Record::open(value, "enrolment answer", {"device", "credential", "requestSignatureSchema"});
  if (!o) return err(std::move(o).error());
  auto device_value = o->object("device");
  if (!device_value) return err(std::move(device_value).error());
  auto device = read_device(**device_value);
  if (!device) return err(std::move(device).error());
  auto credential_value = o->object("credential");
  if (!credential_value) return err(std::move(credential_value).error());
  auto credential = read_signed_envelope(**credential_value);
  if (!credential) return err(std::move(credential).error());
  auto tag = o->text("requestSignatureSchema");
  if (!tag) return err(std::move(tag).error());
  return EnrollmentResponse{std::move(*device), std::move(*credential), std::move(*tag)};
}

Result<DeviceCredential, std::string> parse_device_credential(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_device_credential(v); });
}

Result<PeersResponse, std::string> parse_peers_response(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_peers_response(v); });
}

Result<EnrollmentResponse, std::string> parse_enrollment_response(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_enrollment_response(v); });
}

}  // namespace vyr::relay
