#pragma once
// The error of protected objects and manifests: one kind per failure, shown
// as one lowercase phrase without a final stop.
#include <ostream>
#include <string_view>

namespace vyr::repository {

class RemoteObjectError {
 public:
  enum class Kind {
    KeyDerivation,
    InvalidContentId,
    Compression,
    Authentication,
    InvalidEnvelope,
    TooLarge,
    InvalidManifest,
    ManifestSerialization,
  };

  constexpr explicit RemoteObjectError(Kind kind) : kind_(kind) {}

  static constexpr RemoteObjectError key_derivation() { return RemoteObjectError(Kind::KeyDerivation); }
  static constexpr RemoteObjectError invalid_content_id() { return RemoteObjectError(Kind::InvalidContentId); }
  static constexpr RemoteObjectError compression() { return RemoteObjectError(Kind::Compression); }
  static constexpr RemoteObjectError authentication() { return RemoteObjectError(Kind::Authentication); }
  static constexpr RemoteObjectError invalid_envelope() { return RemoteObjectError(Kind::InvalidEnvelope); }
  static constexpr RemoteObjectError too_large() { return RemoteObjectError(Kind::TooLarge); }
  static constexpr RemoteObjectError invalid_manifest() { return RemoteObjectError(Kind::InvalidManifest); }
  static constexpr RemoteObjectError manifest_serialization() {
    return RemoteObjectError(Kind::ManifestSerialization);
  }

  constexpr Kind kind() const { return kind_; }
  // The display text, e.g. "content authentication failed".
  std::string_view message() const;

  friend constexpr bool operator==(RemoteObjectError a, RemoteObjectError b) { return a.kind_ == b.kind_; }
  friend std::ostream& operator<<(std::ostream& out, RemoteObjectError e) { return out << e.message(); }

 private:
  Kind kind_;
};

}  // namespace vyr::repository
