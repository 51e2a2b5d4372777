#pragma once
// Where the receiver's lines go. Each line is written whole and at once:
// under the service manager the output goes to a file, and a line must be
// there when the process is killed right after it.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::receiver {

class Console {
 public:
  virtual ~Console() = default;
  // Result lines (standard output); `line` carries no line feed.
  virtual void out(std::string_view line) = 0;
  // Prompts, warnings and errors (standard error).
  virtual void err(std::string_view line) = 0;
};

// Standard output and standard error, one unbuffered write per line. Safe
// from several threads: a line is never split by another.
class StandardConsole final : public Console {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
};

// Keeps the lines, for tests.
class RecordingConsole final : public Console {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

}  // namespace vyr::receiver
