// The content-addressed object files: authenticated before they are stored,
// never replaced once an authentic one is stored.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "object_access.hpp"
#include "store_io.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/repository/manifest_root.hpp"
#include "vyr/repository/protected_object.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace detail {

Result<std::uint8_t, RemoteRepositoryError> decoded_kind(std::string_view file) {
  auto object = ProtectedObject::decode(file);
  if (!object) return err(RemoteRepositoryError::object(object.error()));
  return object->kind;
}

Result<std::string_view, RemoteRepositoryError> read_object_into(
    const TargetRepository& repository, std::string_view content_id, std::vector<char>& buffer) {
  auto path = repository.object_path(content_id);
  if (!path) return err(std::move(path).error());
  auto length = read_file_into(*path, buffer);
  if (!length) {
    if (length.error() == ENOENT) {
      return err(RemoteRepositoryError::missing_object(std::string(content_id)));
    }
    return err(RemoteRepositoryError::io_errno(length.error()));
  }
  return std::string_view(buffer.data(), *length);
}

Result<std::span<const std::uint8_t>, RemoteRepositoryError> open_chunk_file(
    const RepositoryKeys& keys, std::string_view file, ChunkScratch& scratch) {
  auto object = ObjectView::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  if (!object) return err(RemoteRepositoryError::object(object.error()));
  auto content = open_chunk_into(keys, *object, scratch);
  if (!content) return err(RemoteRepositoryError::object(content.error()));
  return *content;
}

}  // namespace detail

Result<void, RemoteRepositoryError> authenticate_encoded_object(const RepositoryKeys& keys,
                                                                std::uint8_t expected_kind,
                                                                std::string_view content_id,
                                                                std::string_view bytes) {
  if (!is_lower_hex64(content_id)) return err(RemoteRepositoryError::invalid_identifier());
  auto object = ProtectedObject::decode(bytes);
  if (!object) return err(RemoteRepositoryError::object(object.error()));
  if (object->content_id.to_text() != content_id || object->kind != expected_kind) {
    return err(RemoteRepositoryError::invalid_identifier());
  }
  if (object->kind == 1) {
    auto content = open_chunk(keys, *object);
    if (!content) return err(RemoteRepositoryError::object(content.error()));
    vyr::wipe(*content);
  } else {
    // open_manifest_root wipes its decrypted bytes; the parsed record holds
    // only names and identifiers.
    auto root = open_manifest_root(keys, *object);
    if (!root) return err(RemoteRepositoryError::object(root.error()));
  }
  return {};
}

Result<void, RemoteRepositoryError> TargetRepository::store_authenticated_encoded_object(
    const RepositoryKeys& keys, std::uint8_t expected_kind, std::string_view content_id,
    std::string_view expected_sha256, std::string_view bytes) const {
  if (!is_lower_hex64(expected_sha256)) return err(RemoteRepositoryError::invalid_identifier());
  if (sha256_hex(bytes) != expected_sha256) return err(RemoteRepositoryError::digest_mismatch());
  auto authentic = authenticate_encoded_object(keys, expected_kind, content_id, bytes);
  if (!authentic) return err(std::move(authentic).error());
  auto path = object_path(content_id);
  if (!path) return err(std::move(path).error());

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    const fs::path parent = path->parent_path();
    if (parent.empty()) return err(RemoteRepositoryError::unsafe_restore_path());
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(RemoteRepositoryError::io(ec.message()));
    auto priv = set_private_directory(parent);
    if (!priv) return err(std::move(priv).error());
    return write_atomic(*path, bytes);
  }

  // First writer wins: an authentic stored file stays, whatever was offered.
  auto stored = detail::read_file(*path);
  if (!stored) return err(RemoteRepositoryError::io_errno(stored.error()));
  return authenticate_encoded_object(keys, expected_kind, content_id, *stored);
}

}  // namespace vyr::repository
