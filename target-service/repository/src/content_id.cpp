#include "vyr/repository/content_id.hpp"

#include "crypto.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {

std::string ContentId::to_text() const { return hex::encode(bytes); }

Result<ContentId, RemoteObjectError> ContentId::parse(std::string_view text) {
  ContentId id;
  if (!hex::decode_into(text, id.bytes)) return err(RemoteObjectError::invalid_content_id());
  return id;
}

json::Json content_id_to_json(const ContentId& id) { return id.to_text(); }

Result<ContentId, RemoteObjectError> content_id_from_json(const json::Json& value) {
  if (!value.is_string()) return err(RemoteObjectError::invalid_content_id());
  return ContentId::parse(value.get_ref<const std::string&>());
}

std::string_view content_label_bytes(ContentLabel label) {
  switch (label) {
    case ContentLabel::Chunk:
      return constants::kChunkIdLabel;
    case ContentLabel::Manifest:
      return constants::kManifestIdLabel;
    case ContentLabel::ManifestIndex:
      return constants::kManifestIndexIdLabel;
  }
  return constants::kChunkIdLabel;
}

Result<ContentId, RemoteObjectError> compute_content_id(const RepositoryKeys& keys, ContentLabel label,
                                                        std::span<const std::uint8_t> content) {
  const std::string_view l = content_label_bytes(label);
  ContentId id;
  if (!crypto::hmac_sha256(keys.identifier_key(), {reinterpret_cast<const std::uint8_t*>(l.data()), l.size()},
                           content, id.bytes)) {
    return err(RemoteObjectError::authentication());
  }
  return id;
}

Result<void, RemoteObjectError> verify_content_id(const RepositoryKeys& keys, ContentLabel label,
                                                  std::span<const std::uint8_t> content,
                                                  const ContentId& expected) {
  auto actual = compute_content_id(keys, label, content);
  if (!actual) return err(actual.error());
  if (!crypto::equal_constant_time(actual->bytes, expected.bytes)) {
    return err(RemoteObjectError::authentication());
  }
  return {};
}

}  // namespace vyr::repository
