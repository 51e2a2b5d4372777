#pragma once
// Opening the root object of a recovery point: a whole snapshot manifest or
// the index of a segmented one.
#include <cstdint>
#include <variant>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/manifest.hpp"
#include "vyr/repository/object_error.hpp"
#include "vyr/repository/protected_object.hpp"

namespace vyr::repository {

using OpenedManifestRoot = std::variant<SnapshotManifest, SnapshotManifestIndex>;

// The root's decrypted content, wiped when dropped, and which record its
// identifier names it as.
struct ManifestRootContent {
  ManifestRootContent() = default;
  ManifestRootContent(ManifestRootContent&&) = default;
  ManifestRootContent& operator=(ManifestRootContent&&) = default;
  ~ManifestRootContent();

  std::vector<std::uint8_t> content;
  bool is_index = false;
};

// The checks of open_manifest_root up to the record itself, which is not
// read.
Result<ManifestRootContent, RemoteObjectError> open_manifest_root_content(const RepositoryKeys& keys,
                                                                          const ProtectedObject& object);

// Kind 2 only; decrypted with the manifest key; the content identifier must
// match under exactly one of the manifest and manifest-index labels (else
// Authentication); the content must be the canonical bytes of the record.
// The decrypted bytes are wiped on every path.
Result<OpenedManifestRoot, RemoteObjectError> open_manifest_root(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object);

}  // namespace vyr::repository
