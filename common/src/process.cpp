#include "vyr/common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <string.h>
#include <vector>

#include "vyr/common/files.hpp"
#include "vyr/common/secret.hpp"

extern char** environ;

namespace vyr::process {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// How often wait() looks for a kill(): a grandchild that inherited the pipes
// can keep them open after the child itself is gone, so end of file alone
// would not wake it.
constexpr int kKillCheckMs = 200;

std::string text_of(int err) { return files::system_error_text(err); }

// A write to a child that has gone must fail with EPIPE, not end the app.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return;
    if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

// A close-on-exec pipe whose ends are above 0..2, so that the dup2 onto the
// child's standard streams never collides with one of them.
int open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = fds[0];
  p.write = fds[1];
  for (int* fd : {&p.read, &p.write}) {
    if (*fd > 2) continue;
    int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    ::close(*fd);
    *fd = moved;
  }
  return 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The inherited environment with the command's pairs applied in order (a
// later pair with the same name wins).
Result<std::vector<std::string>, std::string> build_environment(const Command& command) {
  std::size_t inherited = 0;
  for (char** e = environ; e && *e; ++e) ++inherited;
  std::vector<std::string> env;
  // No reallocation, so no stray copies of a secret value are left behind.
  env.reserve(inherited + command.env.size());
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // An inherited secret leaves no copy behind.
  const auto drop = [&env](auto&& matches) {
    std::erase_if(env, [&](std::string& entry) {
      if (!matches(std::string_view(entry))) return false;
      wipe(entry);
      return true;
    });
  };
  for (const std::string& name : command.unset_env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      WipeOnExit wipe(env);
      return err(text_of(EINVAL));
    }
    const std::string prefix = name + "=";
    drop([&](std::string_view entry) { return entry.starts_with(prefix); });
  }
  for (const std::string& prefix : command.unset_env_prefixes) {
    if (prefix.empty() || prefix.find('=') != std::string::npos || has_nul(prefix)) {
      WipeOnExit wipe(env);
      return err(text_of(EINVAL));
    }
    // The prefix holds no "=", so only names can match it.
    drop([&](std::string_view entry) { return entry.starts_with(prefix); });
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      WipeOnExit wipe(env);
      return err(text_of(EINVAL));
    }
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    init_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    if (init_ok_ && ::posix_spawnattr_init(&attr_) != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      init_ok_ = false;
    }
  }
  ~SpawnSetup() {
    if (!init_ok_) return;
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(int in_fd, int out_fd, int err_fd, const std::optional<std::filesystem::path>& cwd,
              bool own_group) {
    if (!init_ok_) return ENOMEM;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, in_fd, 0)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1)) return e;
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2)) return e;
    if (cwd) {
      if (int e = ::posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str())) return e;
    }
    // We ignore SIGPIPE; the child starts with the default, and with no
    // signal blocked whatever the spawning thread had blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) return e;
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &mask)) return e;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) {
      // Group id 0: the child leads a new group named by its own pid.
      if (int e = ::posix_spawnattr_setpgroup(&attr_, 0)) return e;
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    return ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  bool init_ok_ = false;
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// One output stream of the child while wait() reads it.
struct StreamReader {
  StreamReader(int& stream_fd, Stream stream_kind, std::size_t piece_limit)
      : fd(stream_fd), kind(stream_kind), max_piece(piece_limit) {}

  int& fd;
  Stream kind;
  std::size_t max_piece;  // 0: lines are held whole
  std::string pending;    // bytes after the last delivered line
  std::size_t scanned = 0;  // prefix of `pending` known to hold no "\n"

  enum class Outcome { progress, would_block, ended };

  void deliver_lines(const LineHandler& on_line) {
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = pending.find('\n', scanned);
      if (nl == std::string::npos) break;
      on_line(kind, std::string_view(pending).substr(start, nl + 1 - start));
      start = nl + 1;
      scanned = start;
    }
    pending.erase(0, start);
    scanned = pending.size();
    if (max_piece != 0 && pending.size() >= max_piece) {
      on_line(kind, pending);
      pending.clear();
      scanned = 0;
    }
  }

  void finish(const LineHandler& on_line) {
    if (!pending.empty()) on_line(kind, pending);
    pending.clear();
    scanned = 0;
    close_fd(fd);
  }

  Outcome read_once(std::vector<char>& chunk, const LineHandler& on_line) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      deliver_lines(on_line);
      return Outcome::progress;
    }
    if (n == 0) {
      finish(on_line);
      return Outcome::ended;
    }
    if (errno == EINTR) return Outcome::progress;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::would_block;
    const int e = errno;
    finish(on_line);
    on_line(Stream::err, "Reading the child's output failed: " + text_of(e));
    return Outcome::ended;
  }

  void drain(std::vector<char>& chunk, const LineHandler& on_line) {
    while (fd >= 0) {
      if (read_once(chunk, on_line) == Outcome::would_block) finish(on_line);
    }
  }
};

bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return errno == ECHILD;
  }
  return info.si_pid == pid;
}

}  // namespace

Result<std::shared_ptr<Child>, std::string> Child::spawn(const Command& command) {
  ignore_sigpipe_once();

  const std::string program = command.program.string();
  if (program.empty()) return err(text_of(ENOENT));
  if (has_nul(program)) return err(text_of(EINVAL));
  for (const auto& a : command.args) {
    if (has_nul(a)) return err(text_of(EINVAL));
  }
  if (command.working_directory && has_nul(command.working_directory->string())) {
    return err(text_of(EINVAL));
  }
  auto env = build_environment(command);
  if (!env) return err(std::move(env).error());
  // The environment may carry a secret (a passphrase for the engine).
  WipeOnExit wipe(*env);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(*env);

  Pipe in, out, errp;
  for (Pipe* p : {&in, &out, &errp}) {
    if (int e = open_pipe(*p)) return err(text_of(e));
  }

  SpawnSetup setup;
  if (int e = setup.prepare(in.read, out.write, errp.write, command.working_directory,
                            command.own_process_group)) {
    return err(text_of(e));
  }
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program path is used as given.
  int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                         envp.data());
  // The child's standard input sees end of file at once: nothing is written.
  close_fd(in.write);
  close_fd(in.read);
  close_fd(out.write);
  close_fd(errp.write);
  if (rc != 0) return err(text_of(rc));

  std::shared_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->own_group_ = command.own_process_group;
  child->max_line_bytes_ = command.max_line_bytes;
  child->out_fd_ = std::exchange(out.read, -1);
  child->err_fd_ = std::exchange(errp.read, -1);
  for (int fd : {child->out_fd_, child->err_fd_}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  return child;
}

Exit Child::wait(const LineHandler& on_line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (exit_) return *exit_;
  }
  std::vector<char> chunk(kReadChunk);
  StreamReader streams[2] = {{out_fd_, Stream::out, max_line_bytes_}, {err_fd_, Stream::err, max_line_bytes_}};

  while (out_fd_ >= 0 || err_fd_ >= 0) {
    bool killed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      killed = kill_requested_;
    }
    if (killed && has_exited(pid_)) {
      // Take what the child wrote and stop: whoever still holds the pipes
      // is not the child.
      for (auto& s : streams) s.drain(chunk, on_line);
      break;
    }
    pollfd fds[2];
    StreamReader* readers[2];
    nfds_t count = 0;
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      fds[count] = pollfd{s.fd, POLLIN, 0};
      readers[count++] = &s;
    }
    int ready = ::poll(fds, count, kKillCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      for (auto& s : streams) s.finish(on_line);
      on_line(Stream::err, "Reading the child's output failed: " + text_of(e));
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) readers[i]->read_once(chunk, on_line);
    }
  }

  // Learn of the exit without reaping, so that kill() can never signal a
  // process that took over the number after the reap.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  Exit result;
  if (rc == 0) {
    if (info.si_code == CLD_EXITED) {
      result.code = info.si_status;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      result.signal = info.si_status;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
    exit_ = result;
  }
  if (rc == 0) {
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &reaped, WEXITED) != 0 && errno == EINTR) {
    }
  }
  return result;
}

void Child::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  kill_requested_ = true;
  if (reaped_ || pid_ <= 0) return;
  signal_all(SIGKILL);
}

void Child::signal_all(int sig) {
  // Until the reap the leader's pid names its group, so the group cannot
  // have been handed to anyone else.
  ::kill(own_group_ ? -pid_ : pid_, sig);
}

Child::~Child() {
  // A child never waited for is ended, not left behind as a zombie.
  if (!reaped_ && pid_ > 0) {
    signal_all(SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

Result<Captured, std::string> run_capture(const Command& command) {
  auto child = Child::spawn(command);
  if (!child) return err(std::move(child).error());
  Captured captured;
  captured.exit = (*child)->wait([&](Stream stream, std::string_view line) {
    (stream == Stream::out ? captured.out : captured.err).append(line);
  });
  return captured;
}

Result<BoundedCapture, std::string> run_capture_bounded(const Command& command, std::size_t max_out,
                                                        std::chrono::milliseconds timeout) {
  Command bounded = command;
  bounded.max_line_bytes = std::max<std::size_t>(1, std::min<std::size_t>(kReadChunk, max_out + 1));
  auto spawned = Child::spawn(bounded);
  if (!spawned) return err(std::move(spawned).error());
  std::shared_ptr<Child> child = std::move(spawned).value();

  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool fired = false;
  } watch;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lk(watch.mu);
    if (!watch.cv.wait_for(lk, timeout, [&] { return watch.done; })) {
      watch.fired = true;
      child->kill();
    }
  });

  BoundedCapture captured;
  captured.exit = child->wait([&](Stream stream, std::string_view line) {
    if (stream != Stream::out || captured.out_overflow) return;
    const std::size_t room = max_out + 1 - captured.out.size();
    captured.out.append(line.substr(0, room));
    if (captured.out.size() > max_out) {
      captured.out_overflow = true;
      child->kill();
    }
  });
  {
    std::lock_guard<std::mutex> lk(watch.mu);
    watch.done = true;
    captured.timed_out = watch.fired;
  }
  watch.cv.notify_all();
  watchdog.join();
  return captured;
}

}  // namespace vyr::process
