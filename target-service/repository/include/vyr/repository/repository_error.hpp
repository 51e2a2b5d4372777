#pragma once
// The error of the target repository store: one kind per failure, shown as
// one lowercase phrase. The wrapped system error or path is carried for
// callers that log or classify, never shown.
#include <optional>
#include <string>
#include <utility>

#include "vyr/repository/object_error.hpp"

namespace vyr::repository {

class RemoteRepositoryError {
 public:
  enum class Kind {
    Io,
    Object,
    InvalidIdentifier,
    InvalidCommit,
    MissingObject,
    ConflictingObject,
    DigestMismatch,
    UnsafeRestorePath,
    InvalidMetadata,
  };

  // A file-system call failed; `system_message` is the system's reason.
  static RemoteRepositoryError io(std::string system_message);
  // The same from an errno value.
  static RemoteRepositoryError io_errno(int system_error);
  // An object file did not decode or open.
  static RemoteRepositoryError object(RemoteObjectError error);
  static RemoteRepositoryError invalid_identifier();
  static RemoteRepositoryError invalid_commit();
  static RemoteRepositoryError missing_object(std::string content_id);
  static RemoteRepositoryError conflicting_object(std::string path_text);
  static RemoteRepositoryError digest_mismatch();
  static RemoteRepositoryError unsafe_restore_path();
  static RemoteRepositoryError invalid_metadata();

  Kind kind() const { return kind_; }
  // Io: the system's reason; MissingObject: the content identifier;
  // ConflictingObject: the destination path. Empty otherwise.
  const std::string& detail() const { return detail_; }
  // Object: the wrapped error.
  std::optional<RemoteObjectError> object_error() const { return object_; }

  // The same error, naming the repository file it was found in (relative to
  // the root, e.g. "commits/x.json"): a listing that fails on one damaged
  // file out of many says which one.
  RemoteRepositoryError in_file(std::string file) &&;
  const std::string& file() const { return file_; }

  // The display text, e.g. "remote repository I/O failed", followed by ": "
  // and the file when one is named.
  std::string message() const;

 private:
  RemoteRepositoryError(Kind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}
  std::string kind_message() const;

  Kind kind_;
  std::string detail_;
  std::optional<RemoteObjectError> object_;
  std::string file_;
};

}  // namespace vyr::repository
