#include "vyr/shell/scheduler_hook.hpp"

#include <thread>

namespace vyr::shell {

void start_scheduler(App& app, core::Scheduler::Sleep sleep) {
  // The registration is made once and never replaced, so the state is taken
  // now: the thread must not reach back into an App that a host (or a test)
  // may end before the process does.
  std::shared_ptr<core::AppState> state = app.state();
  if (!state) return;
  core::Scheduler scheduler([state] { return state; }, std::move(sleep));
  std::thread([scheduler = std::move(scheduler)]() mutable { scheduler.run(); }).detach();
}

}  // namespace vyr::shell
