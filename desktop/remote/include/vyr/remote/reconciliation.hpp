#pragma once
// The once-per-process repair of the receiver at the desktop's start: a
// receiver that is missing, stale or of another version is handed over to
// anew, and the outcome kept as the hand-off warning.
#include <atomic>

#include "vyr/remote/remote_host.hpp"

namespace vyr::remote {

// Reports nothing; its only traces are the hand-off warning and the
// service's state.
void reconcile_installed_remote_target(const RemoteHost& host);

// Starts the reconciliation on the host's blocking pool the first time it
// is called in the process (or with `started` false) and returns at once;
// every later call does nothing.
void schedule_remote_target_reconciliation(const RemoteHost& host);
void schedule_remote_target_reconciliation(const RemoteHost& host, std::atomic<bool>& started);

}  // namespace vyr::remote
