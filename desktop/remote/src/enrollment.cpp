/*
 * Turns an invitation into an enrolled, running remote target, and runs one sync pass for a target
 * that already has a configuration. Enrolment checks its input and the absence of a configuration
 * before it contacts the relay, then restarts the receiver and waits for proof that it runs. Sync
 * takes its relay origins from the stored configuration, while enrolment takes them from the host
 * because no configuration exists yet. Both finish by reading the target status.
 */
#include "vyr/remote/enrollment.hpp"

#include <sys/stat.h>

#include "relay_access.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/remote/paths.hpp"

namespace vyr::remote {
namespace {

constexpr std::size_t kMinInvitationBytes = 40;
constexpr std::size_t kMaxInvitationBytes = 80;

}  // namespace

// Builds a status for a target that is enrolled although its full status could not be read. Only
// what the caller already knows is filled in, and the cause is appended to a fixed opening.
RemoteTargetStatus enrolled_status_unread(std::string_view version, const std::filesystem::path& repository,
                                          std::string_view sentence) {
  RemoteTargetStatus status;
  status.enrolled = true;
  status.target_version = std::string(version);
  status.repository_path = repository.string();
  status.message = std::string(kEnrolledStatusUnread) + std::string(sentence);
  return status;
}

// Accepts one unbroken word of 40 to 80 bytes. Comparing the field's size with the whole input
// catches white space at either end: 40 characters plus a trailing newline pass the length check
// as 41 bytes, but the single field has 40, so the text is refused.
bool valid_invitation(std::string_view invitation) {
  if (!text::length_within(invitation, kMinInvitationBytes, kMaxInvitationBytes)) return false;
  const auto fields = text::split_white_space(invitation);
  return fields.size() == 1 && fields.front().size() == invitation.size();
}

Result<RemoteTargetStatus, std::string> enroll_remote_target(const RemoteHost& host, std::string&& invitation,
                                                             std::string_view destination) {
  // Set up before the first check, so that the early error returns are covered as well as success.
  WipeOnExit wipe_invitation(invitation);
  if (!valid_invitation(invitation)) return err(kInvalidInvitation);
  auto folder = core::canonical_directory(destination, "remote target destination");
  if (!folder) return err(std::move(folder).error());
  const std::filesystem::path repository = *folder / kRepositoryFolderName;
  auto paths = remote_target_paths(host);
  if (!paths) return err(std::move(paths).error());
  // Whatever lies there, a folder included, means enrolled: a second
  // enrolment would replace a live target's identity.
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link whose target is gone still counts as
  // enrolled.
  if (::lstat(paths->config_path.c_str(), &st) == 0) return err(kAlreadyEnrolled);

  auto relay = detail::relay_client(host, *paths, host.api_origin, host.connect_origin);
  if (!relay) return err(std::move(relay).error());
  auto secrets = detail::target_secrets(host);
  if (!secrets) return err(std::move(secrets).error());
  auto enrolled = relay->enroll(invitation, repository, *secrets, paths->config_path);
  if (!enrolled) return err(enrolled.error().message());

  // The version read here is also what activation demands in the readiness record, so a receiver
  // that reports another version does not pass.
  auto version = installed_target_version(host);
  if (!version) return err(std::move(version).error());
  auto activated = activate_remote_target_launch_agent(host, *version, paths->readiness_path());
  if (!activated) return err(std::move(activated).error());
  auto status = read_remote_target_status(host);
  if (status) return status;
  // The enrolment stands and its receiver has proven a current cycle: a
  // failure here is the status read's alone, and answering it as a failed
  // enrolment would send the user to a retry that is refused as enrolled.
  return enrolled_status_unread(*version, repository, status.error());
}

// Runs announce, agent provisioning and one receive in that order against the stored
// configuration. A failing step returns its message at once and the later steps do not run.
Result<RemoteTargetStatus, std::string> sync_remote_target(const RemoteHost& host) {
  auto paths = remote_target_paths(host);
  if (!paths) return err(std::move(paths).error());
  auto config = client::config::load(paths->config_path);
  if (!config) return err(config.error().message());
  // The pin's key identifier is not compared with the configuration's here.
  auto relay = detail::relay_client(host, *paths, config->api_origin, config->connect_origin);
  if (!relay) return err(std::move(relay).error());
  auto secrets = detail::target_secrets(host);
  if (!secrets) return err(std::move(secrets).error());
  if (auto announced = relay->announce(*config, *secrets); !announced) return err(announced.error().message());
  if (auto offered = relay->provision_waiting_agents(*config, *secrets); !offered) {
    return err(offered.error().message());
  }
  if (auto received = relay->receive_once_with_evidence(*config, *secrets); !received) {
    return err(received.error().message());
  }
  return read_remote_target_status(host);
}

}  // namespace vyr::remote
