#pragma once
// Content identifiers: HMAC-SHA256 under the identifier key over a label and
// the content. They name object files and authenticate the content.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/object_error.hpp"

namespace vyr::repository {

struct ContentId {
  std::array<std::uint8_t, 32> bytes{};

  // 64 lowercase hexadecimal digits, first byte first.
  std::string to_text() const;
  // Exactly 64 hexadecimal digits of either case; else InvalidContentId.
  static Result<ContentId, RemoteObjectError> parse(std::string_view text);

  friend bool operator==(const ContentId&, const ContentId&) = default;
  friend auto operator<=>(const ContentId&, const ContentId&) = default;
};

// The JSON form is the text form as a string. The reader refuses anything
// but a string that `parse` accepts, with InvalidContentId.
json::Json content_id_to_json(const ContentId& id);
Result<ContentId, RemoteObjectError> content_id_from_json(const json::Json& value);

// Which of the three identifier labels a content is named under.
enum class ContentLabel { Chunk, Manifest, ManifestIndex };

// The label's bytes, terminating zero byte included.
std::string_view content_label_bytes(ContentLabel label);

// HMAC-SHA256(identifier_key, label || content). KeyDerivation is never
// returned; an OpenSSL failure is Authentication, since nothing was proven.
Result<ContentId, RemoteObjectError> compute_content_id(const RepositoryKeys& keys, ContentLabel label,
                                                        std::span<const std::uint8_t> content);

// Recomputes the identifier and compares it in constant time; a mismatch (or
// an OpenSSL failure) is Authentication.
Result<void, RemoteObjectError> verify_content_id(const RepositoryKeys& keys, ContentLabel label,
                                                  std::span<const std::uint8_t> content,
                                                  const ContentId& expected);

}  // namespace vyr::repository
