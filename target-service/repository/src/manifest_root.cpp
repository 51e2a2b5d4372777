#include "vyr/repository/manifest_root.hpp"

#include <string_view>

#include "open_object.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {

Result<ManifestRootContent, RemoteObjectError> open_manifest_root_content(const RepositoryKeys& keys,
                                                                          const ProtectedObject& object) {
  if (object.kind != constants::kKindManifest) return err(RemoteObjectError::invalid_envelope());
  auto opened = detail::open_object(keys, object);
  if (!opened) return err(opened.error());
  ManifestRootContent root;
  root.content = std::move(*opened);
  const bool as_manifest = verify_content_id(keys, ContentLabel::Manifest, root.content, object.content_id).ok();
  const bool as_index = verify_content_id(keys, ContentLabel::ManifestIndex, root.content, object.content_id).ok();
  if (as_manifest == as_index) return err(RemoteObjectError::authentication());
  root.is_index = as_index;
  return root;
}

Result<OpenedManifestRoot, RemoteObjectError> open_manifest_root(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object) {
  auto root = open_manifest_root_content(keys, object);
  if (!root) return err(root.error());
  const std::string_view text(reinterpret_cast<const char*>(root->content.data()), root->content.size());
  if (root->is_index) {
    auto index = read_canonical_manifest_index(text);
    if (!index) return err(index.error());
    return OpenedManifestRoot(std::move(*index));
  }
  auto manifest = read_canonical_manifest(text);
  if (!manifest) return err(manifest.error());
  return OpenedManifestRoot(std::move(*manifest));
}

ManifestRootContent::~ManifestRootContent() { vyr::wipe(content); }

}  // namespace vyr::repository
