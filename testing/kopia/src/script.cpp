/*
 * Logs calls as JSON lines and can answer them from a prepared script of JSON lines. Parallel
 * processes share the log and the script position, so both are used under an exclusive lock. The
 * position is a count of lines used, kept beside the script, and it moves on before the line is
 * parsed, so a malformed line is used up too. A step's fields are checked before its delay and
 * output.
 */
#include "script.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "output.hpp"

extern char** environ;

namespace kopia_fake {
namespace {

using Json = nlohmann::ordered_json;

// Holds an exclusive flock on an open descriptor for its lifetime.
class LockedFile {
 public:
  // Waits until another holder lets go. If opening or locking fails, the descriptor is left at -1,
  // so callers must check fd() before use.
  LockedFile(const std::string& path, int flags) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  // A copy would unlock and close the same descriptor a second time.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// write may take only part of the data, so the rest is offered again until none is left. On false,
// errno holds the cause.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// An empty line is blank too, and '\r' covers files with CRLF line ends.
bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Standard or URL-safe alphabet, padding optional.
bool decode_base64(std::string text, std::string& out) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  while (text.size() % 4 != 0) text.push_back('=');
  std::size_t pad = 0;
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the padding
  // has to be taken off the length: "TQ==" returns 3, less 2 leaves the one byte "M".
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
  std::vector<unsigned char> buf(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad) return false;
  out.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n) - pad);
  return true;
}

// Takes the next unconsumed, non-blank script line under the position lock.
// Returns false when the script is exhausted.
bool take_line(const std::string& script, std::string& line, std::size_t& number) {
  // The lock is held until the function returns, so reading the count, choosing the line and
  // storing the new count are one step to other processes and no two get the same line.
  LockedFile pos(script + ".pos", O_RDWR | O_CREAT);
  if (pos.fd() < 0) {
    fail_message("kopia: error: cannot lock script position: " + std::string(std::strerror(errno)));
  }
  // A newly created position file is empty and reads as 0, which starts at the first line.
  std::size_t consumed = std::strtoull(read_fd(pos.fd()).c_str(), nullptr, 10);

  int sfd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  if (sfd < 0) fail_message("kopia: error: cannot read script: " + std::string(std::strerror(errno)));
  std::string text = read_fd(sfd);
  ::close(sfd);

  // Two counts run side by side: seen skips blank lines and is matched against the position, while
  // lineno counts every line for messages. With one line used and the script A, blank, B, the
  // result is B with number 3.
  std::size_t seen = 0, start = 0, lineno = 0;
  bool found = false;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view candidate(text.data() + start, end - start);
    ++lineno;
    start = end + 1;
    if (blank(candidate)) continue;
    if (seen++ == consumed) {
      line.assign(candidate);
      number = lineno;
      found = true;
      break;
    }
  }
  // An exhausted script leaves the position unchanged.
  if (!found) return false;

  std::string next = std::to_string(consumed + 1) + "\n";
  // Reading left the file offset at the old end, so the new count is written at an explicit offset
  // of 0.
  if (::ftruncate(pos.fd(), 0) != 0 || ::pwrite(pos.fd(), next.data(), next.size(), 0) !=
                                            static_cast<ssize_t>(next.size())) {
    fail_message("kopia: error: cannot update script position");
  }
  return true;
}

}  // namespace

void log_invocation(int argc, char** argv) {
  const char* log_path = std::getenv("VYR_FAKE_KOPIA_LOG");
  if (log_path == nullptr || *log_path == '\0') return;

  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);

  std::vector<std::pair<std::string, std::string>> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (name.substr(0, 6) == "KOPIA_" || name.substr(0, 4) == "AWS_") {
      vars.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
    }
  }
  // The ordered JSON type keeps insertion order, so sorting makes the record independent of the
  // order of the environment.
  std::sort(vars.begin(), vars.end());
  Json env = Json::object();
  for (auto& [name, value] : vars) env[name] = value;

  Json record = Json::object();
  record["args"] = std::move(args);
  record["env"] = std::move(env);
  // Arguments and variables may hold bytes that are not UTF-8; the replace handler substitutes
  // them where dump would otherwise throw. No indent keeps the record on one line.
  std::string line = record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";

  // One record may take several writes, so the lock is what keeps parallel records from mixing.
  LockedFile log(log_path, O_WRONLY | O_CREAT | O_APPEND);
  if (log.fd() < 0 || !write_all(log.fd(), line)) {
    fail_message("kopia: error: cannot write invocation log: " + std::string(std::strerror(errno)));
  }
}

std::optional<int> run_script_step() {
  const char* script = std::getenv("VYR_FAKE_KOPIA_SCRIPT");
  if (script == nullptr || *script == '\0') return std::nullopt;

  std::string line;
  std::size_t number = 0;
  if (!take_line(script, line, number)) return std::nullopt;

  Json step;
  try {
    step = Json::parse(line);
  } catch (const Json::exception&) {
    fail_message("kopia: error: script line " + std::to_string(number) + " is not valid JSON");
  }
  auto text_field = [&](const char* key) -> std::string {
    if (!step.contains(key)) return {};
    if (!step[key].is_string()) {
      fail_message("kopia: error: script line " + std::to_string(number) + ": " + key +
                   " must be text");
    }
    return step[key].get<std::string>();
  };
  auto int_field = [&](const char* key) -> long long {
    if (!step.contains(key)) return 0;
    if (!step[key].is_number_integer()) {
      fail_message("kopia: error: script line " + std::to_string(number) + ": " + key +
                   " must be a whole number");
    }
    return step[key].get<long long>();
  };
  // This has to precede the field reads: contains is false for anything but an object, so an array
  // would pass as a step with every field missing.
  if (!step.is_object()) {
    fail_message("kopia: error: script line " + std::to_string(number) + " is not an object");
  }

  // Missing fields read as 0 or empty text, so "{}" is a silent success.
  long long exit_code = int_field("exit");
  long long delay = int_field("delayMs");
  std::string out = text_field("stdout");
  std::string err;
  if (!decode_base64(text_field("stderrBase64"), err)) {
    fail_message("kopia: error: script line " + std::to_string(number) +
                 ": stderrBase64 is not Base64");
  }
  // A process exit status holds eight bits, so 256 would reach the parent as 0.
  if (exit_code < 0 || exit_code > 255) {
    fail_message("kopia: error: script line " + std::to_string(number) +
                 ": exit must be 0 to 255");
  }

  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  write_all(STDOUT_FILENO, out);
  write_all(STDERR_FILENO, err);
  return static_cast<int>(exit_code);
}

}  // namespace kopia_fake
