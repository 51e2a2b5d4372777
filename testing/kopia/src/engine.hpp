#pragma once
// The engine proper: parses the command line the way the real engine's
// parser does and runs the command against the folder store.

namespace kopia_fake {

// Returns the process exit status (0 or 1).
int run_engine(int argc, char** argv);

}  // namespace kopia_fake
