#include "vyr/repository/repository_error.hpp"

#include <utility>

#include "vyr/common/files.hpp"

namespace vyr::repository {

RemoteRepositoryError RemoteRepositoryError::io(std::string system_message) {
  return {Kind::Io, std::move(system_message)};
}
RemoteRepositoryError RemoteRepositoryError::io_errno(int system_error) {
  return {Kind::Io, vyr::files::system_error_text(system_error)};
}
RemoteRepositoryError RemoteRepositoryError::object(RemoteObjectError error) {
  RemoteRepositoryError e(Kind::Object, {});
  e.object_ = error;
  return e;
}
RemoteRepositoryError RemoteRepositoryError::invalid_identifier() {
  return {Kind::InvalidIdentifier, {}};
}
RemoteRepositoryError RemoteRepositoryError::invalid_commit() {
  return {Kind::InvalidCommit, {}};
}
RemoteRepositoryError RemoteRepositoryError::missing_object(std::string content_id) {
  return {Kind::MissingObject, std::move(content_id)};
}
RemoteRepositoryError RemoteRepositoryError::conflicting_object(std::string path_text) {
  return {Kind::ConflictingObject, std::move(path_text)};
}
RemoteRepositoryError RemoteRepositoryError::digest_mismatch() {
  return {Kind::DigestMismatch, {}};
}
RemoteRepositoryError RemoteRepositoryError::unsafe_restore_path() {
  return {Kind::UnsafeRestorePath, {}};
}
RemoteRepositoryError RemoteRepositoryError::invalid_metadata() {
  return {Kind::InvalidMetadata, {}};
}

RemoteRepositoryError RemoteRepositoryError::in_file(std::string file) && {
  file_ = std::move(file);
  return std::move(*this);
}

std::string RemoteRepositoryError::message() const {
  std::string text = kind_message();
  if (!file_.empty()) text += ": " + file_;
  return text;
}

std::string RemoteRepositoryError::kind_message() const {
  switch (kind_) {
    case Kind::Io:
      return "remote repository I/O failed";
    case Kind::Object:
      return "remote object validation failed: " +
             (object_ ? std::string(object_->message()) : std::string());
    case Kind::InvalidIdentifier:
      return "remote repository identifier is invalid";
    case Kind::InvalidCommit:
      return "remote snapshot commit is invalid";
    case Kind::MissingObject:
      return "remote snapshot references a missing object";
    case Kind::ConflictingObject:
      return "remote object identifier has conflicting ciphertext";
    case Kind::DigestMismatch:
      return "remote ciphertext digest does not match";
    case Kind::UnsafeRestorePath:
      return "remote restore path is unsafe";
    case Kind::InvalidMetadata:
      return "remote repository metadata is invalid";
  }
  return "remote repository I/O failed";
}

}  // namespace vyr::repository
