#pragma once
// The verification evidence store, verification-evidence.json: one record per
// verified remote recovery point, at most one acknowledged and one pending
// record per agent. Both programs may save into it; saves are serialised
// between processes by an advisory lock on a file beside it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/state/target_error.hpp"
#include "vyr/repository/verification.hpp"

namespace vyr::state {

inline constexpr std::string_view kEvidenceSchema = "vyr.target-verification-evidence.v1";
inline constexpr std::string_view kEvidenceStoreSchema =
    "vyr.target-verification-evidence-store.v1";
inline constexpr std::size_t kMaxEvidenceRecords = 1024;
inline constexpr std::size_t kMaxEvidenceBytes = 1'048'576;

// The repository identifier an evidence record can carry: "repo_" and 10 to
// 96 bytes of ASCII letters, digits, "_" and "-". Enrolment refuses any
// other, which could never be acknowledged.
bool is_evidence_repository_id(std::string_view text);

struct AgentVerificationEvidence {
  std::string schema;
  std::string agent_device_id;
  std::string repository_id;
  std::string commit_id;
  std::string verified_at;
  std::uint64_t files_verified = 0;
  std::uint64_t directories_verified = 0;
  std::uint64_t chunks_verified = 0;
  std::uint64_t plaintext_bytes_verified = 0;
  std::uint64_t errors = 0;
  std::string protection_status;  // "protected" or "empty"
  std::string ack_status;         // "pending" or "acknowledged"

  bool operator==(const AgentVerificationEvidence&) const = default;

  // "VYR target verification evidence is invalid" at the first broken rule.
  Result<void, TargetError> validate() const;

  // The record of `verification`, which must be of `commit_id`.
  static Result<AgentVerificationEvidence, TargetError> verified(
      std::string_view agent_device_id, std::string_view repository_id,
      std::string_view commit_id, std::string_view verified_at,
      const repository::SnapshotVerification& verification, std::string_view ack_status);

  vyr::json::Json to_json() const;
};

namespace evidence {

// The DEFAULT receiver state directory joined with "verification-evidence.json".
Result<std::filesystem::path, TargetError> default_path();

// The store's records in file order; a missing file is an empty store.
Result<std::vector<AgentVerificationEvidence>, TargetError> load(
    const std::filesystem::path& path);

// Parses a whole store file (what `load` does after its file checks).
Result<std::vector<AgentVerificationEvidence>, TargetError> parse_store(std::string_view bytes);

// Replaces the agent's older records with `record` and keeps the newest 1024,
// in ascending `verifiedAt` order.
Result<void, TargetError> save_latest(const std::filesystem::path& path,
                                      const AgentVerificationEvidence& record);

}  // namespace evidence
}  // namespace vyr::state
