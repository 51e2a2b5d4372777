#pragma once
// The desktop's entry function: `main` calls it and nothing else.
namespace vyr::shell {

// Builds the configuration, sets up, and serves the main thread until "Quit
// Vyr", SIGTERM/SIGINT (status 0) or a restart; a start-up failure ends the
// process with 101. Does not return while the application runs.
int run(int argc, char** argv);

}  // namespace vyr::shell
