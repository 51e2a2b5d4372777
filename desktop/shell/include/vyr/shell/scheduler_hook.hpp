#pragma once
// The scheduler the set-up hook starts last: a thread of its own for the life
// of the process (it never ends, so it is kept out of the task pools, whose
// end waits for their tasks), checking the registered AppState's schedule
// after every sleep.
#include "vyr/core/scheduler.hpp"
#include "vyr/shell/app.hpp"

namespace vyr::shell {

// Does nothing before an AppState is registered. `sleep` empty: the real
// 30-second sleep.
void start_scheduler(App& app, core::Scheduler::Sleep sleep = {});

}  // namespace vyr::shell
