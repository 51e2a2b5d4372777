#pragma once
// The recovery points that agents sent to this target, worked on directly on
// disk: list, browse, verify, and restore whole or one entry into a new
// folder in a destination the user chose. No relay request, no lock: the
// repository's publication rules let these run beside the receiver.
//
// Each operation reads config.json afresh at `config_path`, opens the
// enrolled repository (which must exist: a drive that is not mounted gives
// "remote repository I/O failed", never a new empty repository) and derives
// the keys for this call only.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/client/identity_store.hpp"
#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/core/config.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/repository/browse.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/target_commit.hpp"
#include "vyr/state/evidence.hpp"

namespace vyr::remote {

template <class T>
using Answer = Result<T, std::string>;

// The host's secret store (an empty one when it has none).
client::TargetSecretStore remote_secrets(const RemoteHost& host);

// The repository keys from the root secret in the secret store; every copy
// of the secret is wiped before this returns.
Answer<repository::RepositoryKeys> remote_repository_keys(const client::TargetSecretStore& secrets);

// The recovery point a whole restore may use: of the evidence records of
// this repository with no errors, "protected", "acknowledged", of a commit
// still listed (and the requested one, when one is), the greatest
// `verifiedAt` text; of equal ones the later record.
Answer<std::string> acknowledged_protected_commit(const std::optional<std::string>& requested,
                                                  std::string_view repository_id,
                                                  const std::vector<repository::TargetCommit>& commits,
                                                  const std::vector<state::AgentVerificationEvidence>& evidence);

Answer<std::vector<repository::RemoteSnapshotSummary>> list_remote_snapshots(
    const std::filesystem::path& config_path, const client::TargetSecretStore& secrets);

// The direct children of `relative_path` ("" for the top level).
Answer<std::vector<repository::RemoteSnapshotEntry>> list_remote_snapshot_entries(
    const std::filesystem::path& config_path, const client::TargetSecretStore& secrets, std::string_view commit_id,
    std::string_view relative_path);

// Reads the named point (none: the newest) back in full; the record is
// answered, never stored.
Answer<core::VerificationRecord> verify_remote_snapshot(const std::filesystem::path& config_path,
                                                        const client::TargetSecretStore& secrets,
                                                        const std::optional<std::string>& commit_id,
                                                        const time::Clock& clock = time::system_clock());

// Both restores write into "VYR Remote Restore <local time>" inside the
// destination and answer that folder's path.
Answer<std::string> restore_remote_snapshot(const std::filesystem::path& config_path,
                                            const client::TargetSecretStore& secrets,
                                            const std::optional<std::string>& commit_id, std::string_view destination,
                                            const time::Clock& clock = time::system_clock());
Answer<std::string> restore_remote_snapshot_entry(const std::filesystem::path& config_path,
                                                  const client::TargetSecretStore& secrets,
                                                  std::string_view commit_id, std::string_view relative_path,
                                                  std::string_view destination,
                                                  const time::Clock& clock = time::system_clock());

// The commands as the shell runs them: config.json and the secret store of
// the application's remote side, its clock.
Answer<std::vector<repository::RemoteSnapshotSummary>> list_remote_snapshots(const RemoteHost& host);
Answer<std::vector<repository::RemoteSnapshotEntry>> list_remote_snapshot_entries(const RemoteHost& host,
                                                                                  std::string_view commit_id,
                                                                                  std::string_view relative_path);
Answer<core::VerificationRecord> verify_remote_snapshot(const RemoteHost& host,
                                                        const std::optional<std::string>& commit_id);
Answer<std::string> restore_remote_snapshot(const RemoteHost& host, const std::optional<std::string>& commit_id,
                                            std::string_view destination);
Answer<std::string> restore_remote_snapshot_entry(const RemoteHost& host, std::string_view commit_id,
                                                  std::string_view relative_path, std::string_view destination);

// Whether a folder about to be written overlaps the repository: as the
// configuration stores the repository path and, since an enrolment may
// keep it unresolved, after resolving links and ".." in both as far as
// they exist.
bool overlaps_repository(const std::filesystem::path& repository_path, const std::filesystem::path& folder);

}  // namespace vyr::remote
