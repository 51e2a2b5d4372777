#pragma once
// One published recovery point of the target repository, stored as
// commits/<commitId>.json in compact JSON.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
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

// Compact JSON, members in file order, no trailing line break.
Result<std::string, RemoteRepositoryError> serialize_commit(const TargetCommit& commit);

}  // namespace vyr::repository
