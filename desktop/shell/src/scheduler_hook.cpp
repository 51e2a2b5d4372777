#include "vyr/shell/scheduler_hook.hpp"

namespace vyr::shell {

// The protection core's scheduler has not landed in this build: nothing runs
// on a timer yet.
void start_scheduler(App&) {}

}  // namespace vyr::shell
