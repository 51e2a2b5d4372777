#include "vyr/repository/object_error.hpp"

namespace vyr::repository {

std::string_view RemoteObjectError::message() const {
  switch (kind_) {
    case Kind::KeyDerivation:
      return "repository key derivation failed";
    case Kind::InvalidContentId:
      return "the content identifier is invalid";
    case Kind::Compression:
      return "content compression failed";
    case Kind::Authentication:
      return "content authentication failed";
    case Kind::InvalidEnvelope:
      return "the protected object envelope is invalid";
    case Kind::TooLarge:
      return "the protected object exceeds the supported size";
    case Kind::InvalidManifest:
      return "the snapshot manifest is invalid";
    case Kind::ManifestSerialization:
      return "snapshot manifest serialization failed";
  }
  return "the protected object envelope is invalid";
}

}  // namespace vyr::repository
