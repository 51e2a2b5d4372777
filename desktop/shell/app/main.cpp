#include "vyr/shell/run.hpp"

int main(int argc, char** argv) { return vyr::shell::run(argc, argv); }
