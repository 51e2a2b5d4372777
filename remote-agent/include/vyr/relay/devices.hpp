#pragma once
// The relay service's records about devices. This system only reads them;
// every value stays the text that was received (times and keys included).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/relay/envelope.hpp"

namespace vyr::relay {

struct Device {
  std::string id;
  std::string tenant_id;
  std::string repository_id;
  std::string role;  // "target" or "agent"
  std::string platform;
  std::string signing_public_key;
  std::string encryption_public_key;
  std::string created_at;
  std::string revoked_at;  // empty when the key is absent
};

// Only ever the payload of a signed envelope; read by verify_envelope.
struct DeviceCredential {
  std::string schema;  // whatever the service writes; not tested
  std::string issued_at;
  std::string expires_at;
  std::string device_id;
  std::string tenant_id;
  std::string repository_id;
  std::string role;
  std::string platform;
  std::string signing_public_key;
  std::string encryption_public_key;
};

struct Presence {
  std::string device_id;
  std::vector<std::string> capabilities;
  std::vector<std::string> endpoints;
  std::string updated_at;
  std::string expires_at;
};

struct Peer {
  SignedEnvelope credential;         // of a DeviceCredential
  std::optional<Presence> presence;  // absent key and null alike
};

struct PeersResponse {
  std::vector<Peer> peers;
};

struct EnrollmentResponse {
  Device device;
  SignedEnvelope credential;  // of a DeviceCredential
  std::string request_signature_schema;
};

// Strict readers from a parsed value, and from a whole JSON text (only
// whitespace may follow the record). The diagnostic is for developers.
Result<Device, std::string> read_device(const json::Json& value);
Result<DeviceCredential, std::string> read_device_credential(const json::Json& value);
Result<Presence, std::string> read_presence(const json::Json& value);
Result<Peer, std::string> read_peer(const json::Json& value);
Result<PeersResponse, std::string> read_peers_response(const json::Json& value);
Result<EnrollmentResponse, std::string> read_enrollment_response(const json::Json& value);

Result<DeviceCredential, std::string> parse_device_credential(std::string_view text);
Result<PeersResponse, std::string> parse_peers_response(std::string_view text);
Result<EnrollmentResponse, std::string> parse_enrollment_response(std::string_view text);

}  // namespace vyr::relay
