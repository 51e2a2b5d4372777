#include "vyr/relay/directory.hpp"

#include <algorithm>

#include "freshness.hpp"
#include "json_record.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kIssueTime{AgentError::Protocol, "VYR service directory has an invalid issue time"};
constexpr AgentError kExpiry{AgentError::Protocol, "VYR service directory has an invalid expiry"};
constexpr AgentError kContract{AgentError::Protocol, "VYR service directory violates the trusted contract"};

std::string_view without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

bool holds(const std::vector<std::string>& list, std::string_view tag) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

}  // namespace

Result<DirectoryPayload, std::string> read_directory_payload(const json::Json& value) {
  using json::take;
  return json::read_record<DirectoryPayload>(
      value, "service directory",
      {"schema", "protocolVersions", "issuedAt", "expiresAt", "website", "api", "rendezvous", "serviceKeyId",
       "servicePublicKey", "enrollment", "rendezvousQueue", "relay", "updatePublication"},
      [&](const json::Record& o, DirectoryPayload& d, std::string& fault) {
        return take(o.text("schema"), d.schema, fault) &&
               take(o.text_list("protocolVersions", false), d.protocol_versions, fault) &&
               take(o.text("issuedAt"), d.issued_at, fault) && take(o.text("expiresAt"), d.expires_at, fault) &&
               take(o.text("website"), d.website, fault) && take(o.text("api"), d.api, fault) &&
               take(o.text("rendezvous"), d.rendezvous, fault) &&
               take(o.text("serviceKeyId"), d.service_key_id, fault) &&
               take(o.text("servicePublicKey"), d.service_public_key, fault) &&
               take(o.boolean("enrollment"), d.enrollment, fault) &&
               take(o.boolean("rendezvousQueue"), d.rendezvous_queue, fault) &&
               take(o.boolean("relay"), d.relay, fault) &&
               take(o.boolean("updatePublication"), d.update_publication, fault);
      });
}

Result<DirectoryPayload, std::string> parse_directory_payload(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_directory_payload(v); });
}

AgentResult<void> validate_directory(const DirectoryPayload& directory, const TrustPin& pin,
                                     std::string_view api_origin, std::string_view connect_origin,
                                     time::TimePoint now) {
  auto issued = time::parse_rfc3339(directory.issued_at);
  if (!issued) return err(kIssueTime);
  auto expires = time::parse_rfc3339(directory.expires_at);
  if (!expires) return err(kExpiry);

  const bool ok =
      directory.schema == kDirectorySchema && holds(directory.protocol_versions, kControlProtocol) &&
      without_trailing_slashes(directory.api) == without_trailing_slashes(api_origin) &&
      without_trailing_slashes(directory.rendezvous) == without_trailing_slashes(connect_origin) &&
      directory.service_key_id == pin.key_id && directory.service_public_key == pin.public_key &&
      detail::issued_in_window(*issued, now) && detail::expires_after(*expires, now) &&
      detail::expires_in_window(*expires, now) && directory.enrollment && directory.rendezvous_queue &&
      !directory.update_publication;
  if (!ok) return err(kContract);
  return {};
}

}  // namespace vyr::relay
