// vyr-desktop: the window host with the product's adapters.
#include "vyr/shell/run.hpp"
#include "vyr/shell/window_host.hpp"

int main(int argc, char** argv) {
  vyr::shell::WindowHostOptions options;
  options.make_adapters = [argc, argv](const vyr::shell::GeneratedConfig& config) {
    return vyr::shell::product_adapters(config, argc, argv);
  };
  options.make_environment = vyr::shell::product_environment;
  return vyr::shell::run_window_host(argc, argv, options);
}
