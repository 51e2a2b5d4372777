#pragma once
// The product's window host (GTK 3 + WebKitGTK 4.1). It builds the window
// "main" and the web view, then runs the start-up every host shares: the
// set-up hook, the router and the quit path.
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

// Does not return while the application runs: it ends on "Quit Vyr" or
// SIGTERM/SIGINT (status 0) or a restart; no display or a failed set-up ends
// the process with 101.
int run_window_host(int argc, char** argv, const WindowHostOptions& options);

// The desktop's entry function, which `main` calls and nothing else: the
// window host with the product's adapters.
int run(int argc, char** argv);

}  // namespace vyr::shell
