/*
 * Covers the process-level steps around the app's life: building the generated configuration on a
 * thread with a large stack, ending the process when a start fails, turning SIGTERM and SIGINT
 * into a quit, and replacing the image on restart. block_quit_signals has to run before other
 * threads are created, because a thread inherits its creator's signal mask and sigwait needs the
 * signals blocked everywhere. The restarter clears that mask for the new image and blocks the
 * signals again if the exec fails.
 */
#include "vyr/shell/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "vyr/common/files.hpp"
#include "vyr/platform/executable.hpp"
#include "vyr/platform/single_instance.hpp"

extern char** environ;

namespace vyr::shell {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;
static_assert(kConfigStack == 8388608);

// The optional stays empty until the thread has stored a result, so the joining caller can tell a
// failed build from one that left nothing.
struct ConfigBuild {
  std::optional<Result<GeneratedConfig, std::string>> outcome;
};

void* build_config_thread(void* arg) {
  auto* build = static_cast<ConfigBuild*>(arg);
  build->outcome.emplace(build_generated_config());
  return nullptr;
}

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

class ResolvedExePath final : public ExePathProvider {
 public:
  ResolvedExePath() {
    if (auto self = platform::executable_path()) path_ = std::move(*self);
  }
  std::optional<std::filesystem::path> executable_path() const override { return path_; }

 private:
  std::optional<std::filesystem::path> path_;
};

class ExecRestarter final : public Restarter {
 public:
  ExecRestarter(int argc, char** argv) : args_(argv, argv + argc) {}
  Status restart(const std::filesystem::path& executable) override {
    // These pointers borrow from program, args_ and lock_entry, which must stay alive and
    // unchanged until execve has read them. Entry 0 is the new executable's path, not the old
    // argv[0].
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    for (std::size_t i = 1; i < args_.size(); ++i) argv.push_back(args_[i].data());
    argv.push_back(nullptr);
    // The one-instance lock goes with the image, held throughout: the new
    // image adopts the descriptor the environment names, so no second start
    // can slip in while the bus name is briefly unowned.
    std::optional<std::string> lock_entry = platform::pass_instance_lock_on_exec();
    std::vector<char*> envp;
    // An inherited entry for the lock variable is dropped so that it cannot stand beside the new
    // one. Testing for '=' after the name keeps variables whose names merely begin with the same
    // text.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::size_t n = std::strlen(platform::kInstanceLockVariable);
      if (std::strncmp(*e, platform::kInstanceLockVariable, n) != 0 || (*e)[n] != '=') envp.push_back(*e);
    }
    if (lock_entry) envp.push_back(lock_entry->data());
    envp.push_back(nullptr);
    std::fflush(nullptr);
    // The new image would inherit the blocked quit signals.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed; errno is saved first because the calls below may change it.
    const int why = errno;
    const sigset_t quit = quit_signals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    platform::keep_instance_lock_after_failed_exec();
    return err(files::system_error_text(why));
  }

 private:
  std::vector<std::string> args_;
};

class ImmediateExit final : public ProcessExit {
 public:
  void exit(int status) override {
    // _exit skips the stdio flush and the exit handlers, so buffered output is written here.
    std::fflush(nullptr);
    ::_exit(status);
  }
};

}  // namespace

namespace {
StartFailureWindow failure_window = nullptr;
}  // namespace

void show_start_failures_in(StartFailureWindow window) { failure_window = window; }

void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  // Started from a menu or at login, nobody reads standard error.
  if (failure_window != nullptr) failure_window(message);
  ::_exit(kFatalStatus);
}

GeneratedConfig build_config_on_big_stack() {
  pthread_attr_t attr;
  ConfigBuild build;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kConfigStack) != 0 ||
      pthread_create(&thread, &attr, build_config_thread, &build) != 0) {
    fail_start("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_setname_np(thread, "vyr-config");
  // The thread writes into build on this stack frame, so the join must come before the outcome is
  // read and before the frame ends.
  pthread_join(thread, nullptr);
  if (!build.outcome || !*build.outcome) {
    fail_start("Vyr's generated configuration failed during creation: " +
               (build.outcome ? build.outcome->error() : std::string("no result")));
  }
  return std::move(**build.outcome);
}

void block_quit_signals() {
  const sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_quit_signals(App& app) {
  // The detached thread holds app by reference, so app must outlive the wait. It ends after one
  // signal.
  std::thread([&app] {
    const sigset_t set = quit_signals();
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    app.quit(0);
  }).detach();
}

std::shared_ptr<ExePathProvider> resolved_exe_path() { return std::make_shared<ResolvedExePath>(); }
std::shared_ptr<Restarter> exec_restarter(int argc, char** argv) { return std::make_shared<ExecRestarter>(argc, argv); }
std::shared_ptr<ProcessExit> immediate_exit() { return std::make_shared<ImmediateExit>(); }

}  // namespace vyr::shell
