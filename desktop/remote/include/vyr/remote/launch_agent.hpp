#pragma once
// The receiver's background service as the desktop controls it: the
// installed receiver's version, the process the service manager runs, and
// the hand-over, which restarts the service and waits until a new process
// proves a current receive cycle.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/remote/remote_host.hpp"

namespace vyr::remote {

inline constexpr const char* kVersionUnreadable = "VYR could not inspect the installed target receiver version.";
inline constexpr const char* kReceiverMissing =
    "The signed VYR target receiver is missing. Reinstall the current Desktop package.";
inline constexpr const char* kReceiverNotLoaded = "VYR could not load its target receiver.";
inline constexpr const char* kReceiverNotEnabled = "VYR could not enable its target receiver.";
inline constexpr const char* kReceiverNotRestarted = "VYR could not restart its target receiver.";
inline constexpr const char* kReceiverNotCurrent =
    "The target receiver restarted but did not complete a current secure receive cycle. Check the network "
    "connection, then use Receive now in VYR.";

// The receiver's answer to "version" is read to at most this many bytes.
inline constexpr std::size_t kMaxVersionOutputBytes = 256;
inline constexpr int kActivationAttempts = 120;
inline constexpr std::chrono::milliseconds kActivationPause{250};

// The version in the receiver's "version" output: at most 256 bytes, which
// trimmed read "VYR Target " and 1 to 64 ASCII letters, digits, "+", "-"
// or "."; none for anything else.
std::optional<std::string> parse_target_version(std::string_view output);

// Runs the installed receiver's "version" (killed past 256 bytes of output
// or the host's time limit); any failure is the inspection sentence.
Result<std::string, std::string> installed_target_version(const RemoteHost& host);

// The process the service manager runs for the receiver; none when it
// runs none or cannot say.
std::optional<std::uint32_t> launch_agent_pid(const RemoteHost& host);

// Loads the service when it is not loaded, enables and restarts it, then
// waits up to 120 × 250 ms for a readiness record of `expected_version`
// written after the restart by the process the manager reports, with
// another process nonce than the record found before.
Status activate_remote_target_launch_agent(const RemoteHost& host, std::string_view expected_version,
                                           const std::filesystem::path& readiness_path);

}  // namespace vyr::remote
