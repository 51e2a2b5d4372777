#pragma once
// One published recovery point of the target repository, stored as
// commits/<commitId>.json in compact JSON.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/content_id.hpp"
#include "vyr/repository/repository_error.hpp"

namespace vyr::repository {

inline constexpr std::string_view kTargetCommitSchema = "vyr.target-commit.v1";
inline constexpr std::size_t kMaxCommitObjects = 1'000'000;

struct TargetCommit {
  std::string schema;
  std::string commit_id;
  std::string manifest_id;
  std::string manifest_sha256;
  // Every object of the recovery point, manifest included, strictly ascending.
  std::vector<std::string> object_ids;
  // RFC 3339, kept as written.
  std::string committed_at;

  bool operator==(const TargetCommit&) const = default;
};

// 8 to 80 bytes of ASCII letters, digits, "-" and "_".
bool is_commit_id(std::string_view text);
// Exactly 64 bytes of 0-9 and a-f.
bool is_lower_hex64(std::string_view text);

// The distinct objects of a commit, its manifest included, ascending, as
// views into `object_ids` and `manifest_id`: a list may be a million long,
// so neither copies nor a tree of nodes.
std::vector<std::string_view> distinct_object_ids(const std::vector<std::string>& object_ids,
                                                  std::string_view manifest_id);

// The record's rules, first failure wins: InvalidCommit or InvalidIdentifier.
Result<void, RemoteRepositoryError> validate_commit(const TargetCommit& commit);

// Reads a commit file's bytes: a JSON object with exactly the six members.
// InvalidMetadata when the shape is wrong; the rules are not checked here.
Result<TargetCommit, RemoteRepositoryError> parse_commit(std::string_view bytes);

// A commit read to open its recovery point: the record, its list left
// empty, and the listed identifiers as 32-byte values (a million take 32 MB,
// not the hundred-odd of their texts).
struct CommitObjects {
  TargetCommit record;         // `object_ids` empty
  std::vector<ContentId> ids;  // the listed texts of 64 lowercase hex digits, ascending
  bool other_text = false;     // a listed text that is not one, so names no object

  // The position of `id` in `ids`.
  std::optional<std::size_t> find(const ContentId& id) const;
  bool lists(const ContentId& id) const { return find(id).has_value(); }
};

// The compact form of a record read whole.
CommitObjects commit_objects(const TargetCommit& commit);

// parse_commit then validate_commit, with their errors in their order,
// without a tree or a text of the list ever held whole.
Result<CommitObjects, RemoteRepositoryError> parse_commit_objects(std::string_view bytes);

// Compact JSON, members in file order, no trailing line break.
Result<std::string, RemoteRepositoryError> serialize_commit(const TargetCommit& commit);

}  // namespace vyr::repository
