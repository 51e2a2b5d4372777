#pragma once
// How the engine talks back: results on standard output, messages on
// standard error, exit status 0 or 1.
#include <string>
#include <string_view>

namespace kopia_fake {

void print_out(std::string_view text);
void print_err(std::string_view text);

// Writes the message and a line feed to standard error and exits with 1.
[[noreturn]] void fail_message(const std::string& message);

}  // namespace kopia_fake
