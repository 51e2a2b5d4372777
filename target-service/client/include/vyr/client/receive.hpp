#pragma once
// The receive cycle's steps below TargetClient: the repository keys, the
// store of one relay object, the commit queue, staging verification, and
// the one table that says which failure rejects a record and which ends
// the cycle.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/client/relay_records.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/file_lock.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::client {

// The most commit records one cycle handles; more wait for a later cycle.
inline constexpr std::size_t kMaxCommitsPerCycle = 32;
inline constexpr std::uint64_t kMinEncodedObjectBytes = 88;
inline constexpr std::uint64_t kMaxEncodedObjectBytes = 4'198'400;
inline constexpr std::size_t kMaxInlineObjectIds = 4'096;
inline constexpr std::uint64_t kInventoryPageIds = 4'096;
inline constexpr std::uint64_t kMinPagedObjectIds = 4'096;
inline constexpr std::uint64_t kMaxPagedObjectIds = 999'999;
inline constexpr std::uint64_t kMaxInventoryPages = 256;
inline constexpr std::string_view kReceiptSchema = "vyr.verification-receipt.v1";
inline constexpr int kStagingNameAttempts = 8;

// What a failed record step means for the cycle.
enum class Disposition { reject, end_cycle };
// Which record the failure is of: objects reject on fewer repository kinds
// than commits (a missing object says nothing bad about the object itself).
enum class RecordKind { object, commit };
Disposition classify_failure(RecordKind record, const TargetError& error);

// A signed GET with the JSON content type, sent once.
TargetResult<Answer> signed_get(const TargetClient& client, std::string_view path, const TargetConfig& config,
                                const TargetSecretStore& secrets);

// signed_get, its answer read as one record ("VYR service response is
// invalid" when it is none).
template <class Reader>
auto signed_get_record(const TargetClient& client, std::string_view path, const TargetConfig& config,
                  const TargetSecretStore& secrets, Reader reader)
    -> TargetResult<typename std::invoke_result_t<Reader, const json::Json&>::value_type> {
  auto answer = signed_get(client, path, config, secrets);
  if (!answer) return err(std::move(answer).error());
  return read_json_as(*answer, reader);
}

// The repository root secret from the store, as the three keys.
TargetResult<repository::RepositoryKeys> repository_keys(const TargetSecretStore& secrets);

// "chunk" is kind 1, "manifest" kind 2; any other kind is InvalidIdentifier
// before the repository is touched.
TargetResult<void> validate_and_store_relay_object(const repository::TargetRepository& repository,
                                                   const repository::RepositoryKeys& keys,
                                                   const RelayObject& object, std::string_view bytes);
// The same, with the object opened in `scratch`, kept by a caller storing
// one object after another.
TargetResult<void> validate_and_store_relay_object(const repository::TargetRepository& repository,
                                                   const repository::RepositoryKeys& keys,
                                                   const RelayObject& object, std::string_view bytes,
                                                   repository::StoreScratch& scratch);

// Steps 1 to 3.1 of a commit, without requests: its authority, state and
// inventory metadata. RecoveryPoint with the rule's sentence.
TargetResult<void> check_commit_record(const RelayCommit& commit, const TargetConfig& config);
// The gathered or inline identifiers: canonical, none the manifest, ascending.
TargetResult<void> check_object_ids(const RelayCommit& commit);
// One page checked against the commit it was asked for.
TargetResult<void> check_inventory_page(const RelayCommit& commit, const RelayCommitInventoryPage& page,
                                        std::uint64_t index);
// A paged inventory as its pages arrive: each identifier kept as its 32
// bytes and the digest taken over the texts as they come, so 999,999
// identifiers never stand as 64-character texts while the pages are read.
class PagedInventory {
 public:
  explicit PagedInventory(const RelayCommit& commit);
  // One page checked against the commit, its identifiers taken.
  TargetResult<void> add_page(const RelayCommitInventoryPage& page, std::uint64_t index);
  // Count, digest and order of the whole list, then every identifier
  // canonical; the identifiers as texts for the repository.
  TargetResult<std::vector<std::string>> finish() &&;

 private:
  const RelayCommit& commit_;
  std::vector<std::array<std::uint8_t, 32>> ids_;
  Sha256Stream digest_;
  std::string last_;
  std::uint64_t count_ = 0;
  bool ascending_ = true;
  bool canonical_ = true;
};

// Verifies and publishes each commit in order, adding to `evidence`; false
// when `stop` was seen before a commit, which is then left for later. Each
// commit is moved out of the queue when its turn comes. A sound commit that
// names an object of `left_pending` is neither published nor rejected: it
// stays listed at the relay for a later cycle.
TargetResult<bool> process_commit_queue(std::vector<RelayCommit> queue, ReceiveEvidence& evidence,
                                        const TargetClient& client, const repository::TargetRepository& repository,
                                        const TargetConfig& config, const TargetSecretStore& secrets,
                                        const std::atomic<bool>& stop,
                                        const std::set<std::string, std::less<>>& left_pending = {},
                                        const Sleeper& sleep = real_sleep);

// objects/xx/<id>.vyrobj under `root`; RecoveryPoint "VYR recovery point
// contains an invalid object identifier" for another spelling.
TargetResult<std::filesystem::path> encoded_object_path(const std::filesystem::path& root,
                                                        std::string_view content_id);

// A private "verify-<32 hex>" repository inside the main one's staging
// folder; its tree is removed when it is dropped (a failure is ignored).
// For its whole life its maker holds an advisory lock on the file
// ".verify.lock" inside it: that lock is what tells a tree in use, by this
// process or another (the desktop may verify in the same repository), from
// one a killed process left behind.
class VerificationStaging {
 public:
  static TargetResult<VerificationStaging> create(const repository::TargetRepository& main,
                                                  relay::RandomSource& random);
  VerificationStaging(VerificationStaging&& other) noexcept;
  VerificationStaging& operator=(VerificationStaging&&) = delete;
  VerificationStaging(const VerificationStaging&) = delete;
  ~VerificationStaging();

  const std::filesystem::path& path() const { return path_; }

 private:
  VerificationStaging(std::filesystem::path path, files::FileLock lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  files::FileLock lock_;  // released only after the tree is removed
};

// The name of the lock file inside each staging tree.
inline constexpr const char* kStagingLockName = ".verify.lock";

// Removes the staging trees in `main` that no living process holds: a tree
// is removed only while its lock is held by the sweep itself, so one in use
// is never touched. For a receiver's start; failures are ignored.
void remove_abandoned_staging(const repository::TargetRepository& main);

// Links the point's objects into a fresh staging repository, commits and
// verifies it there, and only then commits it in `main`.
TargetResult<repository::SnapshotVerification> verify_then_publish_commit(
    const repository::TargetRepository& main, const RelayCommit& commit, std::string_view committed_at,
    const repository::RepositoryKeys& keys, relay::RandomSource& random = relay::system_random());

}  // namespace vyr::client
