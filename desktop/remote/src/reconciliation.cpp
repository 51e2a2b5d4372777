/*
 * Checks whether the background receiver is running the installed target version and, when it is
 * not, activates its launch agent again. A pass needs a configuration file. It then compares the
 * stored readiness record with the installed version and the agent's process id. A match removes
 * the handoff warning; otherwise the activation result is recorded at the warning's path.
 * Scheduling lets one pass through per flag and runs it through the host's runner or on a detached
 * thread.
 */
#include "vyr/remote/reconciliation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "vyr/remote/handoff_warning.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/remote/status.hpp"
#include "vyr/state/readiness.hpp"

namespace vyr::remote {
namespace {

bool is_regular_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::atomic<bool>& startup_reconciliation_started() {
  static std::atomic<bool> started{false};
  return started;
}

}  // namespace

void reconcile_installed_remote_target(const RemoteHost& host) {
  auto paths = remote_target_paths(host);
  if (!paths || !is_regular_followed(paths->config_path)) return;
  const auto warning = paths->handoff_warning_path();
  auto version = installed_target_version(host);
  // Without an installed version there is nothing to activate, so the failure is recorded under
  // "unknown".
  if (!version) {
    record_target_handoff_result(warning, "unknown", Status(err(version.error())), host.now_clock());
    return;
  }
  const time::TimePoint now = host.now_clock().now();
  const auto pid = launch_agent_pid(host);
  auto record = state::readiness::load(paths->readiness_path());
  if (pid && record &&
      record->is_fresh_for_process(*version, pid, now - std::chrono::seconds(kReadinessMaxAgeSeconds), now,
                                   kReadinessMaxAgeSeconds)) {
    ::unlink(warning.c_str());
    return;
  }
  const Status activated = activate_remote_target_launch_agent(host, *version, paths->readiness_path());
  record_target_handoff_result(warning, *version, activated, host.now_clock());
}

void schedule_remote_target_reconciliation(const RemoteHost& host, std::atomic<bool>& started) {
  bool expected = false;
  // Only the caller that turns false into true goes on; nothing here resets the flag.
  if (!started.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // The host is copied because a detached thread may outlive the caller's object.
  auto task = [host] { reconcile_installed_remote_target(host); };
  if (host.run_blocking) {
    host.run_blocking(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

void schedule_remote_target_reconciliation(const RemoteHost& host) {
  schedule_remote_target_reconciliation(host, startup_reconciliation_started());
}

}  // namespace vyr::remote
