/*
 * Lists, verifies and restores the recovery points of the enrolled repository. An operation loads
 * the configuration, opens the existing repository, derives the keys from the stored secret and
 * hands the work to the repository, turning failures into sentences. The public functions come in
 * two forms: one takes the configuration path and secret store directly, the other obtains both
 * from the host. Restores share a preparation step that judges the destination before the
 * configuration is looked up.
 */
#include "vyr/remote/recovery_points.hpp"

#include <algorithm>
#include <functional>
#include <system_error>

#include "vyr/client/config.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using repository::RemoteRepositoryError;
using repository::TargetRepository;

constexpr const char* kRestoreRole = "remote restore destination";
constexpr const char* kRestoreFolderWord = "VYR Remote Restore";

std::string sentence(const RemoteRepositoryError& e) { return e.message(); }
std::string sentence(const state::TargetError& e) { return e.message(); }

Answer<client::TargetConfig> load_config(const fs::path& config_path) {
  auto config = client::config::load(config_path);
  if (!config) return err(sentence(config.error()));
  return std::move(config).value();
}

// The enrolled repository: a missing root is a failure, not a new one.
Answer<TargetRepository> open_repository(const client::TargetConfig& config) {
  auto opened = TargetRepository::open_existing(config.repository_path);
  if (!opened) return err(sentence(opened.error()));
  return std::move(opened).value();
}

// Keeps the configuration beside the repository opened from it, so that callers compare ids and
// paths against the same enrolment.
struct Opened {
  client::TargetConfig config;
  TargetRepository repository;
};
Answer<Opened> open_enrolled(const fs::path& config_path) {
  auto config = load_config(config_path);
  if (!config) return err(std::move(config).error());
  auto repository = open_repository(*config);
  if (!repository) return err(std::move(repository).error());
  return Opened{std::move(config).value(), std::move(repository).value()};
}

// The new folder both restores write into, named from the local time read
// once; refused when it would land in or on the repository.
struct RestoreTarget {
  Opened opened;
  fs::path folder;
};
// Where config.json is: looked up only once the destination has been judged.
using ConfigLookup = std::function<Answer<fs::path>()>;

// Runs the cheap refusals first: the destination, then the configuration path, the configuration,
// the overlap and finally the repository. The folder is only named here, not created. A local time
// of 7:08:09 on 6 May 2024 gives "VYR Remote Restore 2024-05-06 07-08-09" inside the chosen
// directory.
Answer<RestoreTarget> prepare_restore(const ConfigLookup& config_path, std::string_view destination,
                                      const time::Clock& clock) {
  auto dir = core::canonical_directory(destination, kRestoreRole);
  if (!dir) return err(std::move(dir).error());
  const fs::path folder =
      *dir / (std::string(kRestoreFolderWord) + " " + time::format_local(clock.now(), "%Y-%m-%d %H-%M-%S"));
  auto path = config_path();
  if (!path) return err(std::move(path).error());
  auto config = load_config(*path);
  if (!config) return err(std::move(config).error());
  // Judged on the new folder rather than on the directory the user chose, and before the
  // repository is opened.
  if (overlaps_repository(config->repository_path, folder)) {
    return err(std::string("Choose a restore destination outside the remote repository."));
  }
  auto repository = open_repository(*config);
  if (!repository) return err(std::move(repository).error());
  return RestoreTarget{Opened{std::move(config).value(), std::move(repository).value()}, folder};
}

// A record counts only if it belongs to this repository, has no errors, is both protected and
// acknowledged, and names a commit the repository still lists. With a requested id it must also be
// for that very commit.
bool is_candidate(const state::AgentVerificationEvidence& record, const std::optional<std::string>& requested,
                  std::string_view repository_id, const std::vector<repository::TargetCommit>& commits) {
  if (record.repository_id != repository_id || record.errors != 0 || record.protection_status != "protected" ||
      record.ack_status != "acknowledged") {
    return false;
  }
  if (requested && record.commit_id != *requested) return false;
  // Evidence can outlast its commit, so a record whose commit is no longer in the list is passed
  // over.
  return std::any_of(commits.begin(), commits.end(),
                     [&](const repository::TargetCommit& c) { return c.commit_id == record.commit_id; });
}

// Resolves links and ".." as far as the path exists; the rest is kept as
// written. Nothing when it cannot be told.
std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return std::nullopt;
  return out;
}

// Restores a complete snapshot and returns the folder as text. The commit is settled before the
// secret is read, so a request without usable evidence ends without touching the key.
Answer<std::string> restore_whole(const ConfigLookup& config_path, const client::TargetSecretStore& secrets,
                                  const std::optional<std::string>& commit_id, std::string_view destination,
                                  const time::Clock& clock) {
  auto target = prepare_restore(config_path, destination, clock);
  if (!target) return err(std::move(target).error());
  const TargetRepository& repository = target->opened.repository;
  auto commits = repository.commits();
  if (!commits) return err(sentence(commits.error()));
  auto evidence_path = state::evidence::default_path();
  if (!evidence_path) return err(sentence(evidence_path.error()));
  auto evidence = state::evidence::load(*evidence_path);
  if (!evidence) return err(sentence(evidence.error()));
  // A commit named by the caller goes through the same evidence test as one picked automatically;
  // naming it does not bypass the test.
  auto chosen = acknowledged_protected_commit(commit_id, target->opened.config.repository_id, *commits, *evidence);
  if (!chosen) return err(std::move(chosen).error());
  auto keys = remote_repository_keys(secrets);
  if (!keys) return err(std::move(keys).error());
  auto restored = repository.restore_snapshot(*chosen, *keys, target->folder);
  if (!restored) return err(sentence(restored.error()));
  return core::path_text(target->folder);
}

// Restores one path out of a snapshot into the same kind of timestamped folder. Commit id and
// relative path go to the repository as given; the verification evidence is not consulted on this
// route, unlike in a whole restore.
Answer<std::string> restore_entry(const ConfigLookup& config_path, const client::TargetSecretStore& secrets,
                                  std::string_view commit_id, std::string_view relative_path,
                                  std::string_view destination, const time::Clock& clock) {
  auto target = prepare_restore(config_path, destination, clock);
  if (!target) return err(std::move(target).error());
  auto keys = remote_repository_keys(secrets);
  if (!keys) return err(std::move(keys).error());
  auto restored = target->opened.repository.restore_snapshot_entry(commit_id, relative_path, *keys, target->folder);
  if (!restored) return err(sentence(restored.error()));
  return core::path_text(target->folder);
}

}  // namespace

// Compares twice: first the paths as written, then with links resolved. If /link points to
// /backup/repo, then /link/x does not overlap /backup/repo by its spelling, but it does once it is
// resolved to /backup/repo/x.
bool overlaps_repository(const fs::path& repository_path, const fs::path& folder) {
  if (core::paths_overlap(repository_path.native(), folder.native())) return true;
  const auto repository = resolved(repository_path);
  const auto other = resolved(folder);
  if (!repository || !other) return false;
  return core::paths_overlap(repository->native(), other->native());
}

// Reads the stored secret and derives the repository keys from it, keeping the raw bytes in memory
// as briefly as it can. The wipe and reset steps below depend on their order.
Answer<repository::RepositoryKeys> remote_repository_keys(const client::TargetSecretStore& secrets) {
  auto read = secrets.repository();
  if (!read) return err(sentence(read.error()));
  // The fixed-size span below covers exactly 32 bytes, so any other length has to be refused
  // before it is formed.
  if (read->size() != 32) return err(std::string("The remote repository key is invalid."));
  // The secret's own buffer wipes itself when `read` goes; `root` and the
  // keys wipe theirs.
  std::optional<repository::RepositorySecret> root;
  root.emplace(std::span<const std::uint8_t, 32>(read->data(), 32));
  // The bytes are cleared as soon as `root` has been built; the derivation that follows works from
  // `root` alone.
  wipe(read->bytes());
  auto keys = root->derive_keys();
  // Dropped before the result is looked at, so the secret is gone on the failure path as well as
  // on success.
  root.reset();
  if (!keys) return err(std::string(keys.error().message()));
  return std::move(keys).value();
}

// Picks the most recently verified candidate and returns its commit id. For records A at 10:00, B
// at 11:00 and C at 11:00 on the same day in the same format, B replaces A and C then replaces B,
// so C's commit is returned. Records that fail the candidate test do not take part, however recent
// they are.
Answer<std::string> acknowledged_protected_commit(const std::optional<std::string>& requested,
                                                  std::string_view repository_id,
                                                  const std::vector<repository::TargetCommit>& commits,
                                                  const std::vector<state::AgentVerificationEvidence>& evidence) {
  // Points into the caller's vector, which must not change during the loop; the id is copied out
  // on return.
  const state::AgentVerificationEvidence* chosen = nullptr;
  for (const auto& record : evidence) {
    if (!is_candidate(record, requested, repository_id, commits)) continue;
    // Byte order of the texts; ">=" lets the later of equal ones win.
    if (chosen == nullptr || record.verified_at >= chosen->verified_at) chosen = &record;
  }
  if (chosen != nullptr) return std::string(chosen->commit_id);
  // The same empty result has two meanings: a named point lost its evidence, or there is no usable
  // point at all.
  if (requested) {
    return err(std::string(
        "The selected recovery point no longer has acknowledged non-empty verification evidence in this repository."));
  }
  return err(std::string("No acknowledged non-empty remote recovery point is available for a test restore yet."));
}

// Needs the key as well as the repository, so a listing fails when the secret is missing even
// though the repository opened.
Answer<std::vector<repository::RemoteSnapshotSummary>> list_remote_snapshots(
    const fs::path& config_path, const client::TargetSecretStore& secrets) {
  auto opened = open_enrolled(config_path);
  if (!opened) return err(std::move(opened).error());
  auto keys = remote_repository_keys(secrets);
  if (!keys) return err(std::move(keys).error());
  auto listed = opened->repository.snapshot_summaries(*keys);
  if (!listed) return err(sentence(listed.error()));
  return std::move(listed).value();
}

// Lists what one snapshot holds at a relative path. Neither argument is checked here; the
// repository receives both unchanged, and its error becomes the sentence returned.
Answer<std::vector<repository::RemoteSnapshotEntry>> list_remote_snapshot_entries(
    const fs::path& config_path, const client::TargetSecretStore& secrets, std::string_view commit_id,
    std::string_view relative_path) {
  auto opened = open_enrolled(config_path);
  if (!opened) return err(std::move(opened).error());
  auto keys = remote_repository_keys(secrets);
  if (!keys) return err(std::move(keys).error());
  auto entries = opened->repository.snapshot_entries(commit_id, relative_path, *keys);
  if (!entries) return err(sentence(entries.error()));
  return std::move(entries).value();
}

// Checks one snapshot and reports the outcome as a record. Without a commit id the first listed
// commit is taken, and an empty list is a failure. With an id, an empty list does not stop the
// call here; the repository judges the id.
Answer<core::VerificationRecord> verify_remote_snapshot(const fs::path& config_path,
                                                        const client::TargetSecretStore& secrets,
                                                        const std::optional<std::string>& commit_id,
                                                        const time::Clock& clock) {
  auto opened = open_enrolled(config_path);
  if (!opened) return err(std::move(opened).error());
  // Read also when a point is named: a broken commit file anywhere fails.
  auto commits = opened->repository.commits();
  if (!commits) return err(sentence(commits.error()));
  std::string chosen;
  if (commit_id) {
    chosen = *commit_id;
  } else if (commits->empty()) {
    return err(std::string("No remote recovery point is available yet."));
  } else {
    // The front of the list is also what the status report gives as the latest commit.
    chosen = commits->front().commit_id;
  }
  auto keys = remote_repository_keys(secrets);
  if (!keys) return err(std::move(keys).error());
  auto verified = opened->repository.verify_snapshot(chosen, *keys);
  if (!verified) return err(sentence(verified.error()));
  core::VerificationRecord record;
  record.snapshot_id = chosen;
  record.snapshot_ids = {chosen};
  // The clock is read after the check has finished, so the time marks its end and not its start.
  record.verified_at = time::format_desktop(clock.now());
  record.files_checked = verified->files;
  record.bytes_checked = verified->bytes;
  // Errors counted by a completed verification do not fail the call. A caller has to look at this
  // count, since a returned record alone does not mean a sound snapshot.
  record.error_count = verified->errors;
  return record;
}

// Always yields a store, so callers need no separate branch for a host without one. The fallback
// is static and therefore outlives every store returned from here.
client::TargetSecretStore remote_secrets(const RemoteHost& host) {
  // A host without a secret store holds no identity: the key's read then
  // fails in its turn, after the steps before it.
  static platform::MemorySecretStore none;
  return client::TargetSecretStore(host.secret_store ? *host.secret_store : none);
}

namespace {

// Copies the path into the lookup, which then does not depend on the argument's lifetime.
ConfigLookup fixed_path(const fs::path& config_path) {
  return [config_path]() -> Answer<fs::path> { return config_path; };
}

// Delays finding the host's paths until the lookup is called. It holds the host by reference and
// must not outlive it; the callers here use it up within their own call.
ConfigLookup paths_of(const RemoteHost& host) {
  return [&host]() -> Answer<fs::path> {
    auto paths = remote_target_paths(host);
    if (!paths) return err(std::move(paths).error());
    return paths->config_path;
  };
}

}  // namespace

Answer<std::string> restore_remote_snapshot(const fs::path& config_path, const client::TargetSecretStore& secrets,
                                            const std::optional<std::string>& commit_id, std::string_view destination,
                                            const time::Clock& clock) {
  return restore_whole(fixed_path(config_path), secrets, commit_id, destination, clock);
}

Answer<std::string> restore_remote_snapshot_entry(const fs::path& config_path,
                                                  const client::TargetSecretStore& secrets,
                                                  std::string_view commit_id, std::string_view relative_path,
                                                  std::string_view destination, const time::Clock& clock) {
  return restore_entry(fixed_path(config_path), secrets, commit_id, relative_path, destination, clock);
}

// Calls the lookup at once, because a listing has no destination to judge first.
Answer<std::vector<repository::RemoteSnapshotSummary>> list_remote_snapshots(const RemoteHost& host) {
  auto config = paths_of(host)();
  if (!config) return err(std::move(config).error());
  return list_remote_snapshots(*config, remote_secrets(host));
}

Answer<std::vector<repository::RemoteSnapshotEntry>> list_remote_snapshot_entries(const RemoteHost& host,
                                                                                  std::string_view commit_id,
                                                                                  std::string_view relative_path) {
  auto config = paths_of(host)();
  if (!config) return err(std::move(config).error());
  return list_remote_snapshot_entries(*config, remote_secrets(host), commit_id, relative_path);
}

// Takes the time from the host's clock, while the form with an explicit path is given a clock by
// its caller.
Answer<core::VerificationRecord> verify_remote_snapshot(const RemoteHost& host,
                                                        const std::optional<std::string>& commit_id) {
  auto config = paths_of(host)();
  if (!config) return err(std::move(config).error());
  return verify_remote_snapshot(*config, remote_secrets(host), commit_id, host.now_clock());
}

// Passes the lookup on uncalled. A bad destination is thus reported even when the host's paths
// cannot be found either.
Answer<std::string> restore_remote_snapshot(const RemoteHost& host, const std::optional<std::string>& commit_id,
                                            std::string_view destination) {
  return restore_whole(paths_of(host), remote_secrets(host), commit_id, destination, host.now_clock());
}

Answer<std::string> restore_remote_snapshot_entry(const RemoteHost& host, std::string_view commit_id,
                                                  std::string_view relative_path, std::string_view destination) {
  return restore_entry(paths_of(host), remote_secrets(host), commit_id, relative_path, destination, host.now_clock());
}

}  // namespace vyr::remote
