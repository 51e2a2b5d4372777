#include "vyr/repository/content_id.hpp"


#include "crypto.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ContentId::to_text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Result<ContentId, RemoteObjectError> ContentId::parse(std::string_view text) {
  if (text.size() != 64) return err(RemoteObjectError::invalid_content_id());
  ContentId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return err(RemoteObjectError::invalid_content_id());
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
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
