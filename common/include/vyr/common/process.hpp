#pragma once
// Child processes: spawned directly (posix_spawn, never a shell), standard
// input closed at once, output read line by line from pipes.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/common/result.hpp"

namespace vyr::process {

// Texts with a NUL byte, and environment names that are empty or hold "=",
// are refused.
struct Command {
  // Run as given: no PATH search, and a relative path is taken from the
  // child's working directory.
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_directory;
  // Start the child as the leader of a process group of its own, so that
  // kill() also ends whatever it started (helpers that kept its group).
  bool own_process_group = false;
  // When not 0, a line that grows past this many bytes without a line feed
  // is delivered in pieces of about this size, so that output without line
  // feeds is never held whole.
  std::size_t max_line_bytes = 0;
  // Inherited variables the child must not see; a name also set in `env`
  // keeps that value.
  std::vector<std::string> unset_env = {};
  // The same for every inherited variable whose name begins with one of
  // these (a whole family of settings, such as a program's own "NAME_").
  std::vector<std::string> unset_env_prefixes = {};
};

enum class Stream { out, err };

struct Exit {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

// One line of output, terminator ("\n") included when it was there; the
// last line of a stream may lack it. Bytes are passed as read.
using LineHandler = std::function<void(Stream, std::string_view line)>;

class Child {
 public:
  // A child still running when the last reference goes is killed and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Error text is the system's reason in English. The first spawn sets
  // SIGPIPE to ignored in this process if it was at its default; children
  // start with the default.
  static Result<std::shared_ptr<Child>, std::string> spawn(const Command& command);

  pid_t pid() const { return pid_; }

  // Reads both pipes until they close, then reaps the child. Call once, from
  // one thread; `on_line` runs on that thread. After kill() it returns once
  // the child is gone, even if a grandchild still holds the pipes. A read
  // failure arrives as one line on `Stream::err`. Later calls return the
  // same Exit.
  Exit wait(const LineHandler& on_line);

  // Sends SIGKILL (to the child's whole group when it has its own). Safe
  // from any thread, any number of times, and after the child has been
  // reaped (then it does nothing).
  void kill();

 private:
  Child() = default;
  void signal_all(int sig);
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::size_t max_line_bytes_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mu_;  // guards the three below
  bool reaped_ = false;
  bool kill_requested_ = false;
  std::optional<Exit> exit_;
};

// Convenience: spawn, collect everything, wait.
struct Captured {
  Exit exit;
  std::string out;
  std::string err;
};
Result<Captured, std::string> run_capture(const Command& command);

// For programs whose answer is short and who may misbehave: keeps at most
// `max_out` + 1 bytes of standard output (standard error is read and
// dropped) and kills the child as soon as it writes more than `max_out`
// bytes there, or once `timeout` has passed.
struct BoundedCapture {
  Exit exit;
  std::string out;
  bool out_overflow = false;  // more than max_out bytes were written
  bool timed_out = false;     // killed at the time limit
};
Result<BoundedCapture, std::string> run_capture_bounded(const Command& command, std::size_t max_out,
                                                        std::chrono::milliseconds timeout);

}  // namespace vyr::process
