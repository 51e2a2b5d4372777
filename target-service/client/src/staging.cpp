// Staging verification: a point is committed and verified in a private
// repository of hard links to the received objects before its commit file
// is written in the target repository, so a point that does not verify is
// never published there.
#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "vyr/client/receive.hpp"
#include "vyr/common/heap.hpp"
#include "vyr/common/hex.hpp"

namespace vyr::client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMissingObject = "VYR recovery point references a missing object";
constexpr const char* kInvalidObjectId = "VYR recovery point contains an invalid object identifier";

TargetError storage_errno(int error) { return TargetError::storage(std::generic_category().message(error)); }

}  // namespace

TargetResult<fs::path> encoded_object_path(const fs::path& root, std::string_view content_id) {
  auto path = repository::encoded_object_path(root, content_id);
  if (!path) return err(TargetError::recovery_point(kInvalidObjectId));
  return std::move(path).value();
}

namespace {

bool is_staging_name(const std::string& name) {
  return name.size() == 7 + 32 && name.starts_with("verify-") && hex::is_lower(std::string_view(name).substr(7), 32);
}

}  // namespace

// A tree is owned by whoever holds the lock on the file that its lock name
// names. The maker makes the tree, then takes the lock; a sweep that finds
// the tree between the two takes the lock itself (creating the file) and
// removes the tree, and the maker, finding the lock taken or its file gone,
// moves on to a new name. Neither removes a tree whose lock it does not hold.
TargetResult<VerificationStaging> VerificationStaging::create(const repository::TargetRepository& main,
                                                              relay::RandomSource& random) {
  const fs::path parent = main.staging_directory();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(TargetError::storage(ec.message()));
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    std::array<std::uint8_t, 16> bytes{};
    if (!random.fill(bytes)) return err(TargetError::protocol("Secure verification staging randomness is unavailable"));
    fs::path path = parent / ("verify-" + hex::encode(bytes));
    // mkdir never replaces: a name another cycle holds is skipped, so no
    // two verifications share a tree and none removes another's.
    if (::mkdir(path.c_str(), 0777) != 0) {
      if (errno != EEXIST) return err(storage_errno(errno));
      continue;
    }
    const fs::path lock_path = path / kStagingLockName;
    auto lock = files::FileLock::try_acquire(lock_path);
    if (lock && lock->still_at(lock_path)) return VerificationStaging(std::move(path), std::move(*lock));
    // A sweep took the new tree for a dead one's and removes it.
    if (!lock && lock.error() != EWOULDBLOCK && lock.error() != ENOENT) return err(storage_errno(lock.error()));
  }
  return err(TargetError::protocol("VYR could not create unique verification staging"));
}

VerificationStaging::VerificationStaging(VerificationStaging&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
  other.path_.clear();
}

VerificationStaging::~VerificationStaging() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void remove_abandoned_staging(const repository::TargetRepository& main) {
  std::error_code ec;
  for (fs::directory_iterator it(main.staging_directory(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!is_staging_name(it->path().filename().string()) || it->is_symlink(type_ec) ||
        !it->is_directory(type_ec)) {
      continue;
    }
    const fs::path lock_path = it->path() / kStagingLockName;
    auto lock = files::FileLock::try_acquire(lock_path);
    if (!lock || !lock->still_at(lock_path)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

TargetResult<repository::SnapshotVerification> verify_then_publish_commit(
    const repository::TargetRepository& main, const RelayCommit& commit, std::string_view committed_at,
    const repository::RepositoryKeys& keys, relay::RandomSource& random) {
  auto staging = VerificationStaging::create(main, random);
  if (!staging) return err(std::move(staging).error());
  auto staged = repository::TargetRepository::open(staging->path());
  if (!staged) return err(TargetError::repository(std::move(staged).error()));

  {
    // The views are dropped once the links are made, as is the staged
    // commit's record (another copy of the list): only the verification's
    // answer is kept, and its buffers come on top of what stays.
    for (std::string_view id : repository::distinct_object_ids(commit.object_ids, commit.manifest_id)) {
      auto source = encoded_object_path(main.root(), id);
      if (!source) return err(std::move(source).error());
      auto destination = encoded_object_path(staged->root(), id);
      if (!destination) return err(std::move(destination).error());
      if (!destination->has_parent_path()) return err(TargetError::protocol("VYR verification staging path is invalid"));
      std::error_code ec;
      fs::create_directories(destination->parent_path(), ec);
      if (ec) return err(TargetError::storage(ec.message()));
      // A link, never a copy: where links are unsupported the cycle ends
      // rather than verify or publish bytes other than the stored ones.
      if (::link(source->c_str(), destination->c_str()) != 0) {
        if (errno == ENOENT) return err(TargetError::recovery_point(kMissingObject));
        return err(storage_errno(errno));
      }
    }
  }
  {
    auto staged_commit =
        staged->commit_snapshot(commit.id, commit.manifest_id, commit.manifest_sha256, commit.object_ids, committed_at);
    if (!staged_commit) return err(TargetError::repository(std::move(staged_commit).error()));
  }
  auto verification = staged->verify_snapshot(commit.id, keys);
  if (!verification) return err(TargetError::repository(std::move(verification).error()));
  if (verification->errors != 0) return err(TargetError::recovery_point("VYR recovery point verification reported errors"));

  // The verification threads' buffers, freed, stay resident unless handed
  // back, and publishing's copies of the list would come on top of them.
  heap::release_freed();
  auto published =
      main.commit_snapshot(commit.id, commit.manifest_id, commit.manifest_sha256, commit.object_ids, committed_at);
  if (!published) return err(TargetError::repository(std::move(published).error()));
  return std::move(verification).value();
}

}  // namespace vyr::client
