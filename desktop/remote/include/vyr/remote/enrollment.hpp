#pragma once
// Enrolling this computer as the remote target from the desktop, and one
// receive cycle run inside the desktop ("Receive now"). Both answer with
// the target's status.
#include <filesystem>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/remote/status.hpp"

namespace vyr::remote {

inline constexpr const char* kInvalidInvitation = "The one-time remote target invitation is invalid.";
inline constexpr const char* kAlreadyEnrolled = "This Mac already has an enrolled VYR remote target.";
inline constexpr const char* kRepositoryFolderName = "VYR Remote Target";
// Followed by the status read's own sentence.
inline constexpr const char* kEnrolledStatusUnread =
    "This Mac is enrolled as the VYR remote target and its receiver is running, but the target status could not be "
    "read: ";

// What an enrolment answers when everything but the final status read
// succeeded: enrolled, neither online nor ready as far as is known, the
// installed version and the repository, and the read's sentence.
RemoteTargetStatus enrolled_status_unread(std::string_view version, const std::filesystem::path& repository,
                                          std::string_view sentence);

// 40 to 80 bytes and not one White_Space character, ends included: a pasted
// line feed is refused, not trimmed.
bool valid_invitation(std::string_view invitation);

// Enrols with the relay service, starts the receiver's service and waits
// for its first current cycle. The invitation is checked before any file or
// network access, and wiped (this copy and the request's) on every path.
Result<RemoteTargetStatus, std::string> enroll_remote_target(const RemoteHost& host, std::string&& invitation,
                                                             std::string_view destination);

// Presence, key offers to waiting agents and one receive cycle; the cycle's
// counts are dropped and readiness.json stays the receiver's alone.
Result<RemoteTargetStatus, std::string> sync_remote_target(const RemoteHost& host);

}  // namespace vyr::remote
