// open_manifest_set over a commit and the repository that stores its objects.
#include "vyr/repository/manifest_set.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {

Result<OpenedManifestSet, ManifestSetError> open_manifest_set(const RepositoryKeys& keys,
                                                              const ProtectedObject& root,
                                                              const TargetCommit& commit,
                                                              const TargetRepository& repository) {
  return open_manifest_set(keys, root, commit.object_ids, [&repository](std::string_view content_id) {
    return repository.read_object_bytes(content_id);
  });
}

}  // namespace vyr::repository
