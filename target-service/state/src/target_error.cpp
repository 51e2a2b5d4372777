#include "vyr/state/target_error.hpp"

namespace vyr::state {

TargetError TargetError::repository(repository::RemoteRepositoryError error) {
  TargetError e(Kind::Repository, {});
  e.repository_ = std::move(error);
  return e;
}
TargetError TargetError::storage(std::string system_message) {
  return {Kind::Storage, std::move(system_message)};
}
TargetError TargetError::service(std::string detail) { return {Kind::Service, std::move(detail)}; }
TargetError TargetError::protocol(std::string sentence) {
  return {Kind::Protocol, std::move(sentence)};
}
TargetError TargetError::recovery_point(std::string sentence) {
  return {Kind::RecoveryPoint, std::move(sentence)};
}
TargetError TargetError::configuration(std::string sentence) {
  return {Kind::Configuration, std::move(sentence)};
}
TargetError TargetError::identity(std::string sentence) {
  return {Kind::Identity, std::move(sentence)};
}
TargetError TargetError::encoding(std::string sentence) {
  return {Kind::Encoding, std::move(sentence)};
}

std::string TargetError::message() const {
  switch (kind_) {
    case Kind::Repository:
      return repository_ ? repository_->message() : std::string("remote repository I/O failed");
    case Kind::Storage:
      return "VYR target storage operation failed";
    case Kind::Service:
      return "VYR service request failed: " + text_;
    case Kind::Protocol:
    case Kind::RecoveryPoint:
    case Kind::Configuration:
    case Kind::Identity:
    case Kind::Encoding:
      return text_;
  }
  return text_;
}

}  // namespace vyr::state
