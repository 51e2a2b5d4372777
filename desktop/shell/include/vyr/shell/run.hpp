#pragma once
// The desktop's entry functions.
#include "vyr/shell/app.hpp"
#include "vyr/shell/setup.hpp"

namespace vyr::shell {

// The product's adapters that need no display: the executable path resolved
// at start-up, restart and exit, the receiver hand-over, and the updater when
// the build enabled it.
Adapters product_adapters(const GeneratedConfig& config, int argc, char** argv);
// The product's folders, engine, notifications, launch at login and secret
// store; the notifier and the others live as long as the process.
SetupEnvironment product_environment(const GeneratedConfig& config, const Adapters& adapters);

// Headless: builds the configuration, sets up, and serves the main thread until "Quit
// Vyr", SIGTERM/SIGINT (status 0) or a restart; a start-up failure ends the
// process with 101. Does not return while the application runs.
int run(int argc, char** argv);

}  // namespace vyr::shell
