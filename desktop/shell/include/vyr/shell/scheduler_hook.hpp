#pragma once
// The scheduler task the set-up hook starts last. It runs on the task pool
// for the life of the process; its handle is never kept.
#include "vyr/shell/app.hpp"

namespace vyr::shell {

void start_scheduler(App& app);

}  // namespace vyr::shell
