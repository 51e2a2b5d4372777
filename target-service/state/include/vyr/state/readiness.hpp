#pragma once
// The receiver's readiness record, readiness.json: reading it safely and
// judging whether it proves a current, healthy receiver.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::state {

inline constexpr std::string_view kReadinessSchema = "vyr.target-readiness.v1";
inline constexpr std::size_t kMaxReadinessBytes = 16'384;

struct TargetReadiness {
  std::string schema;
  std::string version;
  std::string successful_at;
  std::string status;
  std::uint64_t ciphertext_objects_received = 0;
  std::uint64_t protected_recovery_points = 0;
  std::uint64_t empty_recovery_points = 0;
  std::uint64_t deferred_recovery_points = 0;
  std::uint64_t rejected_ciphertext_objects = 0;
  std::uint64_t rejected_recovery_points = 0;
  std::uint32_t process_id = 0;
  std::string process_nonce;

  // "VYR target readiness evidence is invalid" when any rule is broken.
  Result<void, TargetError> validate() const;

  // True only for a valid "ready" record of `expected_version` (and of
  // `expected_process_id` when given) written no earlier than `lower_bound`,
  // at most 5 s ahead of `now` and at most `max_age_seconds` old (whole
  // seconds, fraction dropped). Never fails.
  bool is_fresh_for_process(std::string_view expected_version,
                            std::optional<std::uint32_t> expected_process_id,
                            vyr::time::TimePoint lower_bound, vyr::time::TimePoint now,
                            std::int64_t max_age_seconds) const;
  bool is_fresh_for(std::string_view expected_version, vyr::time::TimePoint lower_bound,
                    vyr::time::TimePoint now, std::int64_t max_age_seconds) const;
};

namespace readiness {

// The default receiver state directory joined with "readiness.json".
Result<std::filesystem::path, TargetError> default_path();

// Reads and validates the record; refuses a file that is too large, not a
// regular file, a symbolic link or readable by group or others.
Result<TargetReadiness, TargetError> load(const std::filesystem::path& path);

// Parses and validates the file's bytes (what `load` does after its checks).
Result<TargetReadiness, TargetError> parse(std::string_view bytes);

}  // namespace readiness
}  // namespace vyr::state
