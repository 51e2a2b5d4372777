#pragma once
// What the product's host puts into the shared start-up (the window host
// adds the window, the menu-bar item and the folder dialog).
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

}  // namespace vyr::shell
