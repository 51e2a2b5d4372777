#pragma once
// The relay's records of the receive cycle: pending objects, pending commit
// values, commit records with their inventories, and the verification
// receipt this target signs. Readers take one parsed JSON value; none throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/verification.hpp"

namespace vyr::client {

// What one receive cycle did. Every increase saturates.
struct ReceiveEvidence {
  std::uint64_t ciphertext_objects_received = 0;
  std::uint64_t rejected_ciphertext_objects = 0;
  std::uint64_t protected_recovery_points = 0;
  std::uint64_t empty_recovery_points = 0;
  std::uint64_t deferred_recovery_points = 0;
  std::uint64_t rejected_recovery_points = 0;
  std::uint64_t files_verified = 0;
  std::uint64_t directories_verified = 0;
  std::uint64_t chunks_verified = 0;
  std::uint64_t plaintext_bytes_verified = 0;
  // Beyond the ten counters, for the cycle's own report only (neither the
  // readiness record nor the summary line carries them): objects whose
  // bytes never matched the relay's listing, left pending at the relay, and
  // the commits that name one, left pending with them.
  std::uint64_t objects_left_pending = 0;
  std::uint64_t recovery_points_left_pending = 0;

  bool operator==(const ReceiveEvidence&) const = default;
};

// counter += amount, held at the largest value.
void add_saturating(std::uint64_t& counter, std::uint64_t amount);

struct RelayObject {
  std::string content_id;
  std::string kind;
  std::uint64_t encoded_length = 0;
  std::string sha256;
  std::string repository_id;
  std::string sender_device_id;
  std::string target_device_id;
  std::string received_at;
  std::string expires_at;
};

struct PendingObjects {
  std::vector<RelayObject> objects;
};

// One value of the pending-commits answer, as read on its own: its tree
// (a repeated key keeps its first value) and its keys that were repeated or
// hold a repeat (json::LooseItem).
struct PendingCommitValue {
  json::Json value;
  std::vector<std::string> repeated;
};

// Each value is read as a RelayCommit on its own, so one bad value does not
// spoil the answer.
struct PendingCommits {
  std::vector<PendingCommitValue> commits;
};

struct RelayCommit {
  std::string id;
  std::string repository_id;
  std::string agent_device_id;
  std::string target_device_id;
  std::string manifest_id;
  std::string manifest_sha256;
  std::vector<std::string> object_ids;
  std::string inventory_id;
  std::uint64_t object_count = 0;
  std::string object_ids_sha256;
  std::uint64_t inventory_pages = 0;
  std::string created_at;
  std::string committed_at;
  std::string rejected_at;
  std::string rejection_code;
};

struct RelayCommitInventoryPage {
  std::string inventory_id;
  std::uint64_t page_index = 0;
  std::uint64_t total_pages = 0;
  std::uint64_t object_count = 0;
  std::string object_ids_sha256;
  std::vector<std::string> object_ids;
};

struct VerificationReceipt {
  std::string commit_id;
  std::string repository_id;
  std::string agent_device_id;
  std::string target_device_id;
  std::string verified_at;
  repository::SnapshotVerification verification;
};

// Strict: exactly the listed keys, each once, of its type. The fault is a
// sentence for tests and fuzzing; callers report one fixed error.
// The pending objects are read from the answer's text, one record's tree at
// a time (a strict JSON refusal is the fault then too).
Result<PendingObjects, std::string> read_pending_objects(std::string_view text);
// The same reading for a caller that keeps the records its own way: `count`
// has their number first, then `each` has every record in order as it is
// read. On a refusal some may have been handed over already.
Result<void, std::string> read_pending_objects(std::string_view text, const std::function<void(std::size_t)>& count,
                                               const std::function<void(RelayObject&&)>& each);
// Strict in its outer shape (the one key "commits", once, holding an array;
// strict JSON text throughout); each value is judged later on its own, so a
// repeated key inside one is that value's fault alone.
Result<PendingCommits, std::string> read_pending_commits(std::string_view text);
Result<RelayCommitInventoryPage, std::string> read_inventory_page(const json::Json& value);
// Lenient: keys outside the record are skipped; a listed one that is null,
// of another type, (when required) missing or named in `repeated` makes the
// value unreadable.
Result<RelayCommit, std::string> read_relay_commit(const json::Json& value,
                                                   const std::vector<std::string>& repeated = {});

// The "id" of an unreadable commit value, if it carries one as a string
// given once.
std::optional<std::string> addressable_commit_id(const json::Json& value,
                                                 const std::vector<std::string>& repeated = {});

// Compact JSON, the eleven keys in their fixed order.
std::string receipt_payload(const VerificationReceipt& receipt);

// SHA-256 over the identifiers in list order, each followed by a line feed,
// as 64 lowercase hexadecimal digits.
std::string sha256_object_ids(const std::vector<std::string>& ids);

// The page count a paged inventory of `object_count` identifiers has.
std::uint64_t inventory_pages_for(std::uint64_t object_count);

}  // namespace vyr::client
