#pragma once
// The pieces of start-up both hosts share, in the order they run:
//
//     block_quit_signals();                       // before any other thread
//     auto config = build_config_on_big_stack();  // or ends the process, 101
//     App app(*config, adapters, main_thread);
//     if (auto s = setup_app(app, env); !s) fail_start(kSetupFailedPrefix + s.error());
//     watch_quit_signals(app);                    // SIGTERM/SIGINT -> app.quit(0)
//     main_thread.run();
#include <string>

#include "vyr/shell/app.hpp"
#include "vyr/shell/generated_config.hpp"
#include "vyr/shell/setup.hpp"

namespace vyr::shell {

// Writes `message` and a line feed to standard error, shows it in the
// message window when a host with a display has given one, and ends the
// process with status 101.
[[noreturn]] void fail_start(const std::string& message);

// The host's plain message window for a failed start; it returns once the
// user has closed it. Called on the main thread.
using StartFailureWindow = void (*)(const std::string& message);
void show_start_failures_in(StartFailureWindow window);

// Builds the generated configuration on a thread of its own with an 8 MiB
// stack and waits for it. Ends the process with 101 when the thread cannot be
// made ("unable to create thread with 8MiB stack") or the build fails.
GeneratedConfig build_config_on_big_stack();

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later, so that only the watcher below takes them.
void block_quit_signals();

// Starts the thread that waits for SIGTERM or SIGINT and then takes the quit
// path with status 0.
void watch_quit_signals(App& app);

// The product's adapters that need no display: the executable path resolved
// now, a restarter that execs it with the original arguments, and an exit
// that ends the process at once (no code of the application runs at exit).
std::shared_ptr<ExePathProvider> resolved_exe_path();
std::shared_ptr<Restarter> exec_restarter(int argc, char** argv);
std::shared_ptr<ProcessExit> immediate_exit();

}  // namespace vyr::shell
