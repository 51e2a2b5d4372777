// A stand-in for the backup engine's command line, for tests: it either
// replays scripted answers or works as a real engine over a plain folder
// store.
#include "engine.hpp"
#include "rules.hpp"
#include "script.hpp"

int main(int argc, char** argv) {
  kopia_fake::log_invocation(argc, argv);
  if (auto ruled = kopia_fake::apply_rules(argc, argv)) return *ruled;
  if (auto scripted = kopia_fake::run_script_step()) return *scripted;
  return kopia_fake::run_engine(argc, argv);
}
