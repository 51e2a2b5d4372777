/*
 * Reads the installed receiver's version and restarts the receiver through the service manager,
 * waiting until it proves that it runs. The proof is a readiness record on disk, compared with the
 * expected version, the manager's current process id and the nonce seen before the restart.
 * Without a service manager there is no process id and activation is refused.
 */
#include "vyr/remote/launch_agent.hpp"

#include <sys/stat.h>

#include "vyr/common/process.hpp"
#include "vyr/common/text.hpp"
#include "vyr/state/readiness.hpp"
#include "vyr/remote/status.hpp"

namespace vyr::remote {
namespace {

constexpr std::string_view kVersionPrefix = "VYR Target ";
constexpr std::size_t kMaxVersionBytes = 64;

bool version_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

std::optional<std::string> nonce_of(const std::filesystem::path& readiness_path) {
  auto record = state::readiness::load(readiness_path);
  if (!record) return std::nullopt;
  return record->process_nonce;
}

}  // namespace

// Extracts the version from the receiver's output, such as "1.4.0" from "VYR Target 1.4.0" and a
// newline. Trimming removes only the outer white space; a space or second line inside the version
// fails the byte check.
std::optional<std::string> parse_target_version(std::string_view output) {
  if (output.size() > kMaxVersionOutputBytes) return std::nullopt;
  const std::string line = text::trim(text::utf8_lossy(output));
  if (!line.starts_with(kVersionPrefix)) return std::nullopt;
  const std::string version = line.substr(kVersionPrefix.size());
  if (version.empty() || version.size() > kMaxVersionBytes) return std::nullopt;
  for (char c : version) {
    if (!version_byte(c)) return std::nullopt;
  }
  return version;
}

Result<std::string, std::string> installed_target_version(const RemoteHost& host) {
  process::Command command;
  command.program = host.installed_receiver;
  command.args = {"version"};
  // A receiver that hangs or floods its output must not hold a worker: the
  // status read runs this every few seconds.
  auto ran = process::run_capture_bounded(command, kMaxVersionOutputBytes, host.receiver_call_limit);
  // A timeout, too much output and a failing exit all give the same error, so cut-off output is
  // never parsed as a version.
  if (!ran || ran->timed_out || ran->out_overflow || !ran->exit.success()) return err(kVersionUnreadable);
  auto version = parse_target_version(ran->out);
  if (!version) return err(kVersionUnreadable);
  return std::move(*version);
}

std::optional<std::uint32_t> launch_agent_pid(const RemoteHost& host) {
  if (!host.service_manager) return std::nullopt;
  return host.service_manager->main_pid();
}

Status activate_remote_target_launch_agent(const RemoteHost& host, std::string_view expected_version,
                                           const std::filesystem::path& readiness_path) {
  if (!host.service_manager) return err(kReceiverMissing);
  platform::ServiceManager& manager = *host.service_manager;
  struct stat st {};
  if (::stat(manager.definition_file().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err(kReceiverMissing);

  // Must be read before the restart, because the new process may overwrite the record at any
  // moment afterwards.
  const std::optional<std::string> previous_nonce = nonce_of(readiness_path);
  // Loading is attempted only when the service is not loaded yet; enabling and restarting follow
  // in either case.
  if (!manager.loaded() && !manager.load()) return err(kReceiverNotLoaded);
  if (!manager.enable()) return err(kReceiverNotEnabled);
  // Taken before the restart, so that a record from the old process's earlier cycles falls below
  // the bound while one from the new process does not.
  const time::TimePoint lower_bound = host.now_clock().now() - std::chrono::seconds(1);
  if (!manager.restart()) return err(kReceiverNotRestarted);

  for (int attempt = 0; attempt < kActivationAttempts; ++attempt) {
    const time::TimePoint now = host.now_clock().now();
    // Asked again on each attempt, since the manager may not know a process id right after the
    // restart. Without one the attempt does not count as proof.
    const auto pid = manager.main_pid();
    auto record = state::readiness::load(readiness_path);
    // Only a record of the new process proves the hand-over: written since
    // the restart, by the process the manager runs, with a fresh nonce.
    if (record && pid && (!previous_nonce || record->process_nonce != *previous_nonce) &&
        record->is_fresh_for_process(expected_version, pid, lower_bound, now, kReadinessMaxAgeSeconds)) {
      return ok_status();
    }
    host.pause(kActivationPause);
  }
  return err(kReceiverNotCurrent);
}

}  // namespace vyr::remote
