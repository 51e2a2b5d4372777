#pragma once
// The service directory: the relay service's signed statement of its
// protocol tags, origins, service key and feature flags, checked once at
// enrolment.
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/trust_pin.hpp"

namespace vyr::relay {

inline constexpr std::string_view kDirectorySchema = "vyr.service-directory.v1";
inline constexpr std::string_view kControlProtocol = "vyr-control-v1";

struct DirectoryPayload {
  std::string schema;
  std::vector<std::string> protocol_versions;
  std::string issued_at;
  std::string expires_at;
  std::string website;  // free text, unused
  std::string api;
  std::string rendezvous;
  std::string service_key_id;
  std::string service_public_key;
  bool enrollment = false;
  bool rendezvous_queue = false;
  bool relay = false;  // left to the enrolment, which needs it true
  bool update_publication = false;
};

// Strict readers: exactly the thirteen keys with their JSON types.
Result<DirectoryPayload, std::string> read_directory_payload(const json::Json& value);
Result<DirectoryPayload, std::string> parse_directory_payload(std::string_view text);

// Confirms the directory against the pin and the origins the client was
// configured with (trailing "/" ignored on both sides), and its freshness.
AgentResult<void> validate_directory(const DirectoryPayload& directory, const TrustPin& pin,
                                     std::string_view api_origin, std::string_view connect_origin,
                                     time::TimePoint now);

}  // namespace vyr::relay
