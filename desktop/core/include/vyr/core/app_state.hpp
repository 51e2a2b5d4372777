#pragma once
// The desktop's process-wide state, built once by the set-up hook and shared
// by every command for the life of the process.
//
// Reading the configuration: read_config(state) returns a full copy.
// Changing it: update_config(state, [&](AppConfig& c) -> Status { ...; return {}; })
// applies the change to a fresh copy, writes state.json and swaps the copy in,
// all under one writer lock, so concurrent changes never overwrite each other.
// An operation that runs the engine first reads what it needs, runs the engine
// holding nothing but the operation lock, then re-applies only its own change
// with update_config. replace_config swaps in a whole configuration and is
// only right for a value that must replace everything (a new profile).
//
// Lock rules: at most one of app_config, active_job and the engine-child slot
// is held at a time, each briefly. config_writer is taken before app_config
// and only inside update_config/replace_config; it is never held across an
// engine run or any wait. The operation lock is held by a whole command or job.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vyr/common/process.hpp"
#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/locks.hpp"
#include "vyr/platform/keyring.hpp"
#include "vyr/platform/launch_at_login.hpp"
#include "vyr/platform/notifier.hpp"
#include "vyr/platform/secret_store.hpp"

namespace vyr::core {

// The files of the desktop and of its engine.
struct AppPaths {
  std::filesystem::path state_file_path;     // <data>/state.json
  std::filesystem::path engine_config_path;  // <data>/kopia/repository.config
  std::filesystem::path engine_cache_dir;    // <cache>/kopia

  static AppPaths under(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir);
};

// Holds at most one running engine child, so that a cancellation can kill it.
class EngineChildSlot {
 public:
  // Replaces whatever was there (which is released, not killed).
  void put(std::shared_ptr<process::Child> child);
  // Empties the slot; nullptr when it was empty.
  std::shared_ptr<process::Child> take();
  // Empties the slot only if it still holds `child`.
  void take_if(const std::shared_ptr<process::Child>& child);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<process::Child> child_;
};

// Whether this build is a signed, notarized release with the updater on (the
// build settings VYR_SIGNED_BUILD, VYR_NOTARIZED_BUILD, VYR_UPDATER_ENABLED,
// all off unless a release build turns them on).
struct ReleaseBuild {
  bool signed_build = false;
  bool notarized_build = false;
  bool updater_enabled = false;

  bool operator==(const ReleaseBuild&) const = default;
};
ReleaseBuild release_build_settings();

// The system services the protection core reaches through the platform
// layer. A service left null is replaced by an inert one (notifications
// dropped, launch at login switched nowhere, a secret store that holds
// nothing), which is what the tests that do not look at it want; the
// set-up hook passes the real ones.
struct DesktopServices {
  platform::Notifier* notifier = nullptr;
  platform::LaunchAtLogin* launch_at_login = nullptr;
  platform::SecretStore* secret_store = nullptr;
  // Asked at every read, so a test host can change the answer.
  std::function<ReleaseBuild()> release = release_build_settings;
};

// "kopia" beside the running executable; empty when that cannot be found.
std::filesystem::path companion_engine_path();

struct AppState {
  AppState(AppPaths paths, AppConfig config, std::filesystem::path engine_program,
           const time::Clock& clock = time::system_clock(),
           const platform::KeyringProbe& keyring = platform::system_keyring(), DesktopServices services = {});
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path state_file_path;
  const std::filesystem::path engine_config_path;
  const std::filesystem::path engine_cache_dir;
  BreakableMutex<AppConfig> app_config;
  OperationLock operation_lock;
  BreakableMutex<std::optional<JobRecord>> active_job;
  EngineChildSlot engine_child;
  // Stored with release by cancel_active_job (true) and begin_job (false);
  // read with acquire by the engine runner and the jobs' test points.
  std::atomic<bool> cancel_requested{false};

  // Orders every configuration change (copy, change, write, swap).
  std::mutex config_writer;
  // The engine program (companion_engine_path() in the app; tests point it
  // at the stand-in).
  const std::filesystem::path engine_program;
  const time::Clock& clock;
  // Where the engine keeps the repository passphrase (tests use a fake, so
  // that none of them needs a keyring session).
  const platform::KeyringProbe& keyring;
  platform::Notifier& notifier;
  platform::LaunchAtLogin& launch_at_login;
  platform::SecretStore& secret_store;
  const std::function<ReleaseBuild()> release;

  bool cancelled() const { return cancel_requested.load(std::memory_order_acquire); }
};

// A full copy of the configuration, or "Vyr's local state is temporarily
// unavailable.".
Result<AppConfig, std::string> read_config(AppState& state);

// Applies `change` to a fresh copy, saves it to state_file_path, then swaps it
// into memory (memory and file kept alike as replace_config does). When
// `change` fails its sentence is returned and nothing is written. `change` runs under the writer lock: it must not run the engine,
// wait for anything or take another AppState lock. Returns the stored copy.
using ConfigChange = std::function<Status(AppConfig&)>;
Result<AppConfig, std::string> update_config(AppState& state, const ConfigChange& change);

// Saves `config` to state_file_path, then swaps it in. On a save that failed
// before the rename memory keeps the old configuration; one that failed after
// it (the folder could not be forced to disk) swaps the new one in and still
// answers the failure, so memory and file agree. When app_config is broken
// after the save the file holds the new one and memory the old.
Status replace_config(AppState& state, AppConfig config);

}  // namespace vyr::core
