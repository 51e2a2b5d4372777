#pragma once
// One running desktop per user. The first start takes a lock file in its
// data folder and owns a well-known name on the session bus; a later start
// asks that name's owner to show itself and ends. The lock is the guard: it
// holds without a bus and while the name is briefly unowned (start-up, and
// the exec of a restart, which closes the bus connection but passes the
// lock's descriptor on to the new image).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vyr/common/result.hpp"

namespace vyr::platform {

// Names the passed descriptor in the environment of an exec'd image.
inline constexpr const char* kInstanceLockVariable = "VYR_INSTANCE_LOCK_FD";

enum class InstanceLock {
  taken,          // this process holds the lock (or adopted it across an exec)
  held_elsewhere  // another process holds it
};

// Takes the exclusive lock on `lock_file` (created 0600 when missing). A
// descriptor that an exec'd predecessor passed on is adopted when it is this
// very file and still holds the lock. The descriptor is closed on exec
// unless pass_instance_lock_on_exec() says otherwise. Errors are the
// system's reason.
Result<InstanceLock, std::string> take_instance_lock(const std::filesystem::path& lock_file);

// Right before an exec of the next image: lets the held lock's descriptor
// survive the exec and answers the environment entry that names it to the
// new image ("VYR_INSTANCE_LOCK_FD=N"); none when no lock is held.
std::optional<std::string> pass_instance_lock_on_exec();
// After an exec that failed: the descriptor is closed on exec again.
void keep_instance_lock_after_failed_exec();

// The bus object path of an application identifier ("app.vyr.desktop" ->
// "/app/vyr/desktop").
std::string instance_object_path(const std::string& identifier);

// Owns `identifier` on the session bus for the life of the process and
// serves org.freedesktop.Application's Activate there; `on_activate` runs on
// the default main context (the toolkit's loop). False when there is no
// session bus.
bool own_instance_name(const std::string& identifier, std::function<void()> on_activate);

// Asks the owner of `identifier` to show itself (Activate). True when it
// answered within `timeout_ms`.
bool activate_running_instance(const std::string& identifier, int timeout_ms);

}  // namespace vyr::platform
