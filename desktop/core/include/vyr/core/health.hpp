#pragma once
// How well the protected data could be restored after a loss: the space and
// placement of each destination, the 3-2-1 readiness, whether the last
// verification covers every folder's newest recovery point, and the
// security flags. The dashboard and the diagnostics export call these on
// values copied out of the configuration; they take no lock, write nothing
// and never fail: what cannot be read counts as absent.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {

// The file-system facts behind these judgements, so tests can give any.
class VolumeProbe {
 public:
  struct Space {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;  // to unprivileged users
  };
  virtual ~VolumeProbe() = default;
  // statvfs of the path; none when it fails.
  virtual std::optional<Space> space(const std::string& path) const = 0;
  // st_dev of the path, links followed; none when it cannot be read.
  virtual std::optional<std::uint64_t> device(const std::string& path) const = 0;
  // Permission bits of the path, links followed; none when it cannot be read.
  virtual std::optional<mode_t> permissions(const std::string& path) const = 0;
};

const VolumeProbe& system_volumes();

struct DestinationHealth {
  std::string role;  // "Primary" or "Second copy"
  std::string path;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool low_space = false;
  bool same_volume_as_source = false;

  bool operator==(const DestinationHealth&) const = default;
};

struct RecoveryReadiness {
  std::uint8_t copies = 0;
  std::uint8_t distinct_media = 0;
  std::uint8_t offsite_copies = 0;
  std::uint8_t score = 0;
  std::string label;

  bool operator==(const RecoveryReadiness&) const = default;
};

struct SecurityStatus {
  bool local_state_private = false;
  bool repository_config_private = false;
  bool credentials_in_keychain = false;
  std::string full_disk_access;
  bool signed_build = false;
  bool notarized_build = false;
  bool updater_enabled = false;
  std::string release_channel;
  std::string runtime_architecture;

  bool operator==(const SecurityStatus&) const = default;
};

// Keys in declared order; compact_form() for the dashboard, value_form()
// (keys sorted) for the diagnostics export.
json::Json to_json(const DestinationHealth& v);
json::Json to_json(const RecoveryReadiness& v);
json::Json to_json(const SecurityStatus& v);

DestinationHealth destination_health(const std::string& role, const std::string& path,
                                     const std::vector<std::string>& sources,
                                     const VolumeProbe& probe = system_volumes());

// `destinations`: the present ones only (0 to 2); `offsite`: the offsite
// copy's last synchronisation completed.
RecoveryReadiness calculate_recovery_readiness(const std::vector<std::string>& sources,
                                               const std::vector<DestinationHealth>& destinations, bool offsite,
                                               const VolumeProbe& probe = system_volumes());

// `snapshots` newest first, as list_snapshots_internal gives them.
bool verification_covers_sources(const AppConfig& config, const std::vector<SnapshotRecord>& snapshots);

// The secret-store item under which the engine keeps the repository
// passphrase for this engine configuration file: service "<file name>-<hex
// of the first 8 bytes of SHA-256 of the path as passed to the engine>".
std::string engine_passphrase_service(const std::filesystem::path& engine_config_path);

// The processor architecture this build runs on ("x86_64", "aarch64").
std::string build_architecture();

// `credentials_in_keychain` holds only when a repository is configured and
// the secret store holds the engine's passphrase item (for the login name);
// the release flags are this build's.
SecurityStatus security_status(const AppState& state, const AppConfig& config,
                               const VolumeProbe& probe = system_volumes());

}  // namespace vyr::core
