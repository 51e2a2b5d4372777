/*
 * Writes straight to the file descriptors without buffering, so output is already handed over when
 * fail_message ends the process with _Exit, which runs no destructors or exit handlers.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kopia_fake {
namespace {

void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print_out(std::string_view text) { write_fd(STDOUT_FILENO, text); }
void print_err(std::string_view text) { write_fd(STDERR_FILENO, text); }

void fail_message(const std::string& message) {
  print_err(message + "\n");
  std::_Exit(1);
}

}  // namespace kopia_fake
