#pragma once
// The invocation log and the scripted answers, both chosen by environment
// variables so that a test can drive the engine from outside.
#include <optional>

namespace kopia_fake {

// Appends one JSON line for this invocation to $VYR_FAKE_KOPIA_LOG, if set.
void log_invocation(int argc, char** argv);

// Consumes the next line of $VYR_FAKE_KOPIA_SCRIPT, if set and not yet
// exhausted, and performs it (delay, output). Returns its exit status, or
// nothing when the invocation should be answered by the engine itself.
std::optional<int> run_script_step();

}  // namespace kopia_fake
