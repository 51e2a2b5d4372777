#pragma once
// Child processes: spawned directly (posix_spawn, never a shell), standard
// input closed at once, output read line by line from pipes.
#include <sys/types.h>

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

struct Command {
  std::filesystem::path program;  // run as given; no PATH search
  std::vector<std::string> args;  // argv[1..]
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_directory;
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
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Error text is the system's reason in English.
  static Result<std::shared_ptr<Child>, std::string> spawn(const Command& command);

  pid_t pid() const { return pid_; }

  // Reads both pipes until they close, then reaps the child. Call once, from
  // one thread; `on_line` runs on that thread.
  Exit wait(const LineHandler& on_line);

  // Sends SIGKILL. Safe from any thread, any number of times, and after the
  // child has been reaped (then it does nothing).
  void kill();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
};

// Convenience: spawn, collect everything, wait.
struct Captured {
  Exit exit;
  std::string out;
  std::string err;
};
Result<Captured, std::string> run_capture(const Command& command);

}  // namespace vyr::process
