/*
 * Writes console lines to the process's standard streams, or keeps them in memory in two lists.
 * One mutex guards both lists, because a line can come from the heartbeat thread while another
 * thread writes or reads.
 */
#include "vyr/receiver/console.hpp"

#include <unistd.h>

#include "vyr/common/files.hpp"

namespace vyr::receiver {
namespace {

void write_line(int fd, std::string_view line) {
  // Text and newline go out in one write_all call, so another thread's line is less likely to
  // split them.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  // A closed or full stream cannot be reported anywhere else.
  (void)vyr::files::write_all(fd, text);
}

}  // namespace

void StandardConsole::out(std::string_view line) { write_line(STDOUT_FILENO, line); }
void StandardConsole::err(std::string_view line) { write_line(STDERR_FILENO, line); }

void RecordingConsole::out(std::string_view line) {
  std::lock_guard lock(mu_);
  out_.emplace_back(line);
}
void RecordingConsole::err(std::string_view line) {
  std::lock_guard lock(mu_);
  err_.emplace_back(line);
}
std::vector<std::string> RecordingConsole::out_lines() const {
  std::lock_guard lock(mu_);
  return out_;
}
std::vector<std::string> RecordingConsole::err_lines() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace vyr::receiver
