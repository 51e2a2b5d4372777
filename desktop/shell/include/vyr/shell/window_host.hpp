#pragma once
// The product's window host (GTK 3 + WebKitGTK 4.1). It builds the window
// "main" and the web view, then runs part of start-up every host shares:
// the set-up hook, the router, the quit path and the signal watcher.
#include <functional>

#include "vyr/shell/app.hpp"
#include "vyr/shell/setup.hpp"
#include "vyr/shell/startup.hpp"

namespace vyr::shell {

// The toolkit's objects, for a window test program (GtkWidget*, WebKitWebView*).
struct WindowHandles {
  void* window;
  void* web_view;
};

struct WindowHostOptions {
  // Every adapter but the window, the menu-bar item and the folder dialog,
  // which the host makes.
  std::function<Adapters(const GeneratedConfig&)> make_adapters;
  // The set-up's folders and services, once the adapters are in place.
  std::function<SetupEnvironment(const GeneratedConfig&, const Adapters&)> make_environment;
  // Runs on the main thread once set-up has succeeded.
  std::function<void(WindowHandles)> after_setup;
};

// Does not return while the application runs; ends the process with 101
// when there is no display or set-up fails.
int run_window_host(int argc, char** argv, const WindowHostOptions& options);

}  // namespace vyr::shell
