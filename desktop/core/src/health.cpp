/*
 * Measures how well the protected data is placed and guarded: free space and volume of a
 * destination, the 3-2-1 score, whether the last verification still covers the sources, and the
 * privacy of local files and credentials. File system questions go through a VolumeProbe, so the
 * calculations work with any implementation of it; SystemVolumes answers from the running system.
 * Destination records come first, since the recovery score counts them and probes their paths
 * again for devices. A probe that gets no answer yields an empty optional, and the calculations
 * leave that volume out or treat the file as not private.
 */
#include "vyr/core/health.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <set>

#include "vyr/common/hex.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/platform/folders.hpp"

namespace vyr::core {
namespace {

class SystemVolumes final : public VolumeProbe {
 public:
  std::optional<Space> space(const std::string& path) const override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
    // Block counts are in units of f_frsize, not f_bsize. Widening before the multiplication keeps
    // large volumes from overflowing where these fields are 32 bits. f_bavail leaves out blocks
    // reserved for privileged users, so it is the space an ordinary process can fill.
    const auto fragment = static_cast<std::uint64_t>(vfs.f_frsize);
    return Space{fragment * static_cast<std::uint64_t>(vfs.f_blocks),
                 fragment * static_cast<std::uint64_t>(vfs.f_bavail)};
  }
  // Equal numbers mean the same mounted file system, not the same physical disk: two partitions of
  // one drive count as two devices.
  std::optional<std::uint64_t> device(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_dev);
  }
  std::optional<mode_t> permissions(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
};

// A plain cast would wrap, turning 256 into 0; this holds it at 255.
std::uint8_t capped(std::size_t n) { return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255)); }

// Three copies on two media score 70 without an offsite copy and 100 with one. Fewer than three
// copies never score above 60.
std::uint8_t ladder_score(std::uint8_t copies, std::uint8_t media, bool offsite) {
  if (copies >= 3) {
    if (media >= 2) return offsite ? 100 : 70;
    return offsite ? 70 : 40;
  }
  if (media >= 2) return offsite ? 60 : 30;
  return offsite ? 30 : 0;
}

std::string ladder_label(std::uint8_t score) {
  if (score >= 100) return "3-2-1 achieved";
  if (score >= 70) return "Offsite copy needed";
  if (score >= 40) return "Second medium needed";
  return "Additional copies needed";
}

// No group or other bit may be set: 0600 passes, 0640 leaves 040 and does not. A file that cannot
// be examined counts as not private.
bool private_file(const VolumeProbe& probe, const std::filesystem::path& path) {
  auto mode = probe.permissions(path.string());
  return mode && (*mode & 077) == 0;
}

}  // namespace

// Created on first use and kept until the program ends, so the reference stays valid for callers
// that hold it.
const VolumeProbe& system_volumes() {
  static const SystemVolumes probe;
  return probe;
}

json::Json to_json(const DestinationHealth& v) {
  json::Json j = json::Json::object();
  j["role"] = v.role;
  j["path"] = v.path;
  j["totalBytes"] = v.total_bytes;
  j["availableBytes"] = v.available_bytes;
  j["lowSpace"] = v.low_space;
  j["sameVolumeAsSource"] = v.same_volume_as_source;
  return j;
}

json::Json to_json(const RecoveryReadiness& v) {
  json::Json j = json::Json::object();
  j["copies"] = v.copies;
  j["distinctMedia"] = v.distinct_media;
  j["offsiteCopies"] = v.offsite_copies;
  j["score"] = v.score;
  j["label"] = v.label;
  return j;
}

json::Json to_json(const SecurityStatus& v) {
  json::Json j = json::Json::object();
  j["localStatePrivate"] = v.local_state_private;
  j["repositoryConfigPrivate"] = v.repository_config_private;
  j["credentialsInKeychain"] = v.credentials_in_keychain;
  j["fullDiskAccess"] = v.full_disk_access;
  j["signedBuild"] = v.signed_build;
  j["notarizedBuild"] = v.notarized_build;
  j["updaterEnabled"] = v.updater_enabled;
  j["releaseChannel"] = v.release_channel;
  j["runtimeArchitecture"] = v.runtime_architecture;
  return j;
}

DestinationHealth destination_health(const std::string& role, const std::string& path,
                                     const std::vector<std::string>& sources, const VolumeProbe& probe) {
  DestinationHealth health;
  health.role = role;
  health.path = path_text(path);
  if (auto space = probe.space(path)) {
    health.total_bytes = space->total_bytes;
    health.available_bytes = space->available_bytes;
  }
  // Low means less than a tenth available, in whole bytes: for a total of 1005 the limit is 100,
  // so 99 is low and 100 is not.
  health.low_space = health.total_bytes > 0 && health.available_bytes < health.total_bytes / 10;
  // Without this check, a destination and a source that both fail to probe would compare as equal
  // empty optionals and pass for one volume. Inside it, a source that fails to probe simply does
  // not match.
  if (auto device = probe.device(path)) {
    health.same_volume_as_source = std::any_of(sources.begin(), sources.end(), [&](const std::string& source) {
      return probe.device(source) == device;
    });
  }
  return health;
}

RecoveryReadiness calculate_recovery_readiness(const std::vector<std::string>& sources,
                                               const std::vector<DestinationHealth>& destinations, bool offsite,
                                               const VolumeProbe& probe) {
  RecoveryReadiness r;
  r.offsite_copies = offsite ? 1 : 0;
  // The original data is the 1, however many source folders there are. With no sources there is
  // nothing to copy, so the count is 0.
  r.copies = sources.empty() ? 0 : capped(1 + destinations.size() + r.offsite_copies);
  // A set, so folders sharing a device count as one medium. Sources on one disk and two
  // destinations together on another give three copies on two media.
  std::set<std::uint64_t> media;
  for (const auto& source : sources) {
    if (auto device = probe.device(source)) media.insert(*device);
  }
  for (const auto& destination : destinations) {
    if (auto device = probe.device(destination.path)) media.insert(*device);
  }
  // An offsite copy has no local device number, so it is added as a medium of its own. The second
  // cap is needed because 255 + 1 would no longer fit.
  r.distinct_media = capped(static_cast<std::size_t>(capped(media.size())) + r.offsite_copies);
  r.score = ladder_score(r.copies, r.distinct_media, offsite);
  r.label = ladder_label(r.score);
  return r;
}

// True only if the last verification had no errors and included the newest snapshot of every
// source. With snapshots a1 and b1 verified, a later a2 makes this false until another
// verification includes it.
bool verification_covers_sources(const AppConfig& config, const std::vector<SnapshotRecord>& snapshots) {
  const auto& record = config.last_verification;
  if (!record || record->error_count != 0) return false;
  if (config.sources.empty()) return false;
  std::vector<const SnapshotRecord*> newest;
  for (const auto& source : config.sources) {
    // Takes the first match as the newest, so the list must have newer snapshots of a source ahead
    // of older ones.
    auto found = std::find_if(snapshots.begin(), snapshots.end(),
                              [&](const SnapshotRecord& s) { return s.source_path == source; });
    if (found == snapshots.end()) return false;
    newest.push_back(&*found);
  }
  // A record without a list names a single snapshot, which can vouch for one source at most.
  if (record->snapshot_ids.empty()) {
    return config.sources.size() == 1 && newest.front()->id == record->snapshot_id;
  }
  return std::all_of(newest.begin(), newest.end(), [&](const SnapshotRecord* s) {
    return std::find(record->snapshot_ids.begin(), record->snapshot_ids.end(), s->id) != record->snapshot_ids.end();
  });
}

// The name is the configuration's file name, a dash and the first 8 digest bytes as 16 hex digits.
// The hashed text must stay identical to what common_kopia_args passes, or the lookup asks for a
// different entry. Empty if hashing fails.
std::string engine_passphrase_service(const std::filesystem::path& engine_config_path) {
  // The engine hashes the text it was given as --config-file=.
  const std::string given = text::utf8_lossy(engine_config_path.native());
  const auto digest = sha256(std::string_view(given));
  if (!digest) return {};
  return text::utf8_lossy(engine_config_path.filename().native()) + "-" +
         hex::encode(std::span<const std::uint8_t>(digest->data(), 8));
}

// Decided at compile time, so it tells what the program was built for; an x86_64 build run under
// emulation still reports x86_64.
std::string build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

SecurityStatus security_status(const AppState& state, const AppConfig& config, const VolumeProbe& probe) {
  SecurityStatus s;
  s.local_state_private = private_file(probe, state.state_file_path);
  s.repository_config_private = private_file(probe, state.engine_config_path);
  if (config.repository_path) {
    // Asked without unlocking or prompting: a locked store counts as not
    // holding it.
    if (auto account = platform::login_name()) {
      s.credentials_in_keychain =
          state.secret_store.contains(engine_passphrase_service(state.engine_config_path), *account);
    }
  }
  // A fixed text, not the result of a check.
  s.full_disk_access = "Review required for protected folders outside normal user access";
  const ReleaseBuild release = state.release();
  s.signed_build = release.signed_build;
  s.notarized_build = release.notarized_build;
  s.updater_enabled = release.updater_enabled;
  s.release_channel = "public-beta";
  s.runtime_architecture = build_architecture();
  return s;
}

}  // namespace vyr::core
