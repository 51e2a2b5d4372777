#pragma once
// The application handle: what the set-up hook, the router and the bodies
// take from the host. One per process; the set-up hook registers the
// AppState on it once.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "vyr/core/app_state.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/shell/adapters.hpp"
#include "vyr/shell/generated_config.hpp"
#include "vyr/shell/ipc.hpp"
#include "vyr/shell/task_pool.hpp"

namespace vyr::shell {

inline constexpr const char* kRestartFailed =
    "VYR could not start the installed application. The old process was kept running safely.";

struct Adapters {
  std::shared_ptr<FolderDialog> dialog;
  std::shared_ptr<Updater> updater;
  std::shared_ptr<ExePathProvider> exe_path;
  std::shared_ptr<Restarter> restarter;
  std::shared_ptr<ProcessExit> process_exit;
  std::shared_ptr<Window> window;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<TargetHandoff> handoff;
  std::shared_ptr<RemoteAnswers> remote_answers;  // optional
  // What the remote commands work with; none: they are not available.
  std::shared_ptr<const remote::RemoteHost> remote;
};

class App {
 public:
  App(const GeneratedConfig& config, Adapters adapters, MainThread& main_thread);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const GeneratedConfig& config() const { return config_; }
  Adapters& adapters() { return adapters_; }
  MainThread& main_thread() { return main_thread_; }
  // Task commands, the scheduler and plug-in calls.
  TaskPool& tasks() { return tasks_; }
  // The remote commands' blocking work and the receiver reconciliation.
  TaskPool& blocking() { return blocking_; }

  // The first registration wins; later ones are ignored (false).
  bool register_state(std::shared_ptr<core::AppState> state);
  // Null until the set-up hook has registered it.
  std::shared_ptr<core::AppState> state() const;

  // The one way out ("Quit Vyr", SIGTERM/SIGINT, restart): sets the cancel
  // flag, kills the engine child in the slot, waits up to 5 s for the job to
  // record itself as ended, then exits with `status`. A second caller waits
  // behind the first (which does not return in the product).
  void quit(int status);
  // The same path, ending in the restarter instead of an exit. A program
  // the system could not start is refused before anything is stopped; when
  // the restarter fails anyway, the cancel flag is cleared so that later work
  // runs. Either way the answer is kRestartFailed and the process runs on.
  // In the product it returns only then; a test host's restarter returns.
  Status restart(const std::filesystem::path& executable);

 private:
  void stop_protection();
  const GeneratedConfig& config_;
  Adapters adapters_;
  MainThread& main_thread_;
  mutable std::mutex state_mu_;
  std::shared_ptr<core::AppState> state_;
  std::mutex quit_mu_;  // held by the quit path until the process ends
  TaskPool blocking_;
  TaskPool tasks_;
};

}  // namespace vyr::shell
