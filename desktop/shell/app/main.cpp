/*
 * Passes the arguments to the window host and returns its exit status.
 */
#include "vyr/shell/window_host.hpp"

int main(int argc, char** argv) { return vyr::shell::run(argc, argv); }
