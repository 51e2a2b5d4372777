#include "vyr/repository/manifest_root.hpp"

#include <string_view>

#include "open_object.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {

Result<OpenedManifestRoot, RemoteObjectError> open_manifest_root(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object) {
  if (object.kind != constants::kKindManifest) return err(RemoteObjectError::invalid_envelope());
  auto opened = detail::open_object(keys, object);
  if (!opened) return err(opened.error());
  std::vector<std::uint8_t>& content = *opened;

  const bool as_manifest = verify_content_id(keys, ContentLabel::Manifest, content, object.content_id).ok();
  const bool as_index = verify_content_id(keys, ContentLabel::ManifestIndex, content, object.content_id).ok();
  Result<OpenedManifestRoot, RemoteObjectError> result = err(RemoteObjectError::authentication());
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (as_manifest && !as_index) {
    auto manifest = read_canonical_manifest(text);
    if (manifest) {
      result = OpenedManifestRoot(std::move(*manifest));
    } else {
      result = err(manifest.error());
    }
  } else if (as_index && !as_manifest) {
    auto index = read_canonical_manifest_index(text);
    if (index) {
      result = OpenedManifestRoot(std::move(*index));
    } else {
      result = err(index.error());
    }
  }
  vyr::wipe(content);
  return result;
}

}  // namespace vyr::repository
