#pragma once
// Standing rules keyed by command words, for tests that need a slow or
// failing engine without scripting every invocation.
#include <optional>

namespace kopia_fake {

// Applies the first rule of $VYR_FAKE_KOPIA_RULES (if set) whose words begin
// the invocation's command words: sleeps its delay, then, when it names a
// standard-error line, writes it and returns 1. Nothing (fall through to the
// script and the engine) otherwise.
std::optional<int> apply_rules(int argc, char** argv);

}  // namespace kopia_fake
