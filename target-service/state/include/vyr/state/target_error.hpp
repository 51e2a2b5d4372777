#pragma once
// The error of the relay client, of the repository's callers and of the
// receiver's state files. The kind decides the display sentence; callers
// that classify failures test the kind.
#include <optional>
#include <string>
#include <utility>

#include "vyr/repository/repository_error.hpp"

namespace vyr::state {

class TargetError {
 public:
  enum class Kind {
    Repository,
    Storage,
    Service,
    Protocol,
    RecoveryPoint,
    Configuration,
    Identity,
    Encoding,
  };

  static TargetError repository(repository::RemoteRepositoryError error);
  // `system_message` is the operating system's reason; it is not shown.
  static TargetError storage(std::string system_message = {});
  static TargetError service(std::string detail);
  static TargetError protocol(std::string sentence);
  static TargetError recovery_point(std::string sentence);
  static TargetError configuration(std::string sentence);
  static TargetError identity(std::string sentence);
  static TargetError encoding(std::string sentence);

  Kind kind() const { return kind_; }
  // Repository kind only; nullptr otherwise.
  const repository::RemoteRepositoryError* repository_error() const {
    return repository_ ? &*repository_ : nullptr;
  }
  // Storage: the system's reason; Service: the detail; fixed kinds: the
  // sentence; Repository: empty.
  const std::string& detail() const { return text_; }

  std::string message() const;

 private:
  TargetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<repository::RemoteRepositoryError> repository_;
};

}  // namespace vyr::state
