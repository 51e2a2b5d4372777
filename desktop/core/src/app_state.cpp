#include "vyr/core/app_state.hpp"

#include <system_error>

#include "vyr/core/sentences.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core {

namespace {

class InertNotifier final : public platform::Notifier {
 public:
  Status notify(const std::string&, const std::string&) override { return ok_status(); }
};

class InertLaunchAtLogin final : public platform::LaunchAtLogin {
 public:
  Status enable() override { return ok_status(); }
  Status disable() override { return ok_status(); }
};

platform::Notifier& inert_notifier() {
  static InertNotifier notifier;
  return notifier;
}

platform::LaunchAtLogin& inert_launch_at_login() {
  static InertLaunchAtLogin launch;
  return launch;
}

// Holds nothing and keeps nothing, so that states built without a store
// never share what one of them wrote: every write is refused.
class EmptySecretStore final : public platform::SecretStore {
 public:
  platform::SecretResult<SecretBytes> find(const std::string&, const std::string&) override { return err(missing()); }
  bool contains(const std::string&, const std::string&) override { return false; }
  platform::SecretResult<void> add(const std::string&, const std::string&, std::span<const std::uint8_t>) override {
    return err(platform::SecretStoreError{platform::SecretStoreError::Kind::unavailable, "no secret store"});
  }
  platform::SecretResult<void> update(const std::string&, const std::string&,
                                      std::span<const std::uint8_t>) override {
    return err(missing());
  }
  platform::SecretResult<void> remove(const std::string&, const std::string&) override { return err(missing()); }

 private:
  static platform::SecretStoreError missing() {
    return platform::SecretStoreError{platform::SecretStoreError::Kind::not_found, "no such item"};
  }
};

platform::SecretStore& empty_secret_store() {
  static EmptySecretStore store;
  return store;
}

}  // namespace

ReleaseBuild release_build_settings() {
  return ReleaseBuild{VYR_SIGNED_BUILD != 0, VYR_NOTARIZED_BUILD != 0, VYR_UPDATER_ENABLED != 0};
}

AppPaths AppPaths::under(const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir) {
  return AppPaths{data_dir / "state.json", data_dir / "kopia" / "repository.config", cache_dir / "kopia"};
}

void EngineChildSlot::put(std::shared_ptr<process::Child> child) {
  std::shared_ptr<process::Child> previous;
  {
    std::lock_guard<std::mutex> lk(mu_);
    previous = std::exchange(child_, std::move(child));
  }
  // `previous` is released here, outside the lock.
}

std::shared_ptr<process::Child> EngineChildSlot::take() {
  std::lock_guard<std::mutex> lk(mu_);
  return std::exchange(child_, nullptr);
}

void EngineChildSlot::take_if(const std::shared_ptr<process::Child>& child) {
  std::shared_ptr<process::Child> taken;
  std::lock_guard<std::mutex> lk(mu_);
  if (child_ == child) taken = std::exchange(child_, nullptr);
}

bool EngineChildSlot::empty() const {
  std::lock_guard<std::mutex> lk(mu_);
  return child_ == nullptr;
}

OperationLock::Permit OperationLock::acquire() {
  std::unique_lock<std::mutex> lk(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lk, [&] { return serving_ == ticket; });
  return Permit(this);
}

void OperationLock::release() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++serving_;
  }
  cv_.notify_all();
}

std::uint64_t OperationLock::queued() const {
  std::lock_guard<std::mutex> lk(mu_);
  return next_ticket_ - serving_;
}

std::filesystem::path companion_engine_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return {};
  return self.parent_path() / "kopia";
}

AppState::AppState(AppPaths paths, AppConfig config, std::filesystem::path program, const time::Clock& c,
                   const platform::KeyringProbe& keyring_probe, DesktopServices services)
    : state_file_path(std::move(paths.state_file_path)),
      engine_config_path(std::move(paths.engine_config_path)),
      engine_cache_dir(std::move(paths.engine_cache_dir)),
      app_config(std::move(config), sentences::kLocalStateUnavailable),
      active_job(std::nullopt, sentences::kJobStatusUnavailable),
      engine_program(std::move(program)),
      clock(c),
      keyring(keyring_probe),
      notifier(services.notifier != nullptr ? *services.notifier : inert_notifier()),
      launch_at_login(services.launch_at_login != nullptr ? *services.launch_at_login : inert_launch_at_login()),
      secret_store(services.secret_store != nullptr ? *services.secret_store : empty_secret_store()),
      release(services.release ? std::move(services.release) : release_build_settings) {}

Result<AppConfig, std::string> read_config(AppState& state) {
  auto guard = state.app_config.lock();
  if (!guard) return err(std::move(guard.error()));
  return AppConfig(**guard);
}

namespace {

// Caller holds config_writer. Memory follows the file: a save that replaced
// state.json but could not force its folder to disk still swaps the copy in
// (else the next change, made on the old memory, would drop this one) and
// reports the failure.
Status save_and_swap(AppState& state, AppConfig& config) {
  auto saved = save_config_file(state.state_file_path, config);
  if (!saved && !saved.error().replaced) return err(std::move(saved.error().sentence));
  auto guard = state.app_config.lock();
  if (!guard) return err(std::move(guard.error()));
  **guard = config;
  if (!saved) return err(std::move(saved.error().sentence));
  return ok_status();
}

}  // namespace

Result<AppConfig, std::string> update_config(AppState& state, const ConfigChange& change) {
  std::lock_guard<std::mutex> writer(state.config_writer);
  auto copy = read_config(state);
  if (!copy) return copy;
  if (auto changed = change(*copy); !changed) return err(std::move(changed.error()));
  if (auto stored = save_and_swap(state, *copy); !stored) return err(std::move(stored.error()));
  return copy;
}

Status replace_config(AppState& state, AppConfig config) {
  std::lock_guard<std::mutex> writer(state.config_writer);
  return save_and_swap(state, config);
}

}  // namespace vyr::core
