#pragma once
// The receiver's readiness record, readiness.json: reading it safely and
// judging whether it proves a current, healthy receiver.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/random.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::state {

inline constexpr std::string_view kReadinessSchema = "vyr.target-readiness.v1";
inline constexpr std::size_t kMaxReadinessBytes = 16'384;

// What this process writes into every record it builds: 32 lowercase
// hexadecimal digits of 16 random bytes, drawn once per process. None when
// the random source failed at the first draw; that failure lasts for the
// life of the process.
std::optional<std::string> process_nonce();

// The source of the first draw; tests that run in a process of their own
// set a failing one before the first record is built. Later calls have no
// effect once the nonce is drawn.
void set_process_nonce_source(relay::RandomSource& source);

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

  // The record of one successful cycle, built now by this process. The
  // counts come in the cycle's order, not the file's: the rejected objects
  // are the fifth parameter and the ninth member. "VYR could not establish
  // target process identity" when the process has no nonce.
  static Result<TargetReadiness, TargetError> from_cycle(
      std::string_view version, std::uint64_t ciphertext_objects_received,
      std::uint64_t protected_recovery_points, std::uint64_t empty_recovery_points,
      std::uint64_t deferred_recovery_points, std::uint64_t rejected_ciphertext_objects,
      std::uint64_t rejected_recovery_points, const vyr::time::Clock& clock = vyr::time::system_clock());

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

// The file form: two-space indented JSON, members in file order, no final
// line feed.
Result<std::string, TargetError> serialize(const TargetReadiness& record);

// Validates and writes the record as `path` (file form and one line feed):
// the parent folder made and narrowed to 0700, a new temporary file
// ".readiness-<pid>.tmp" with mode 0600 forced to disk, then renamed over
// `path`. A stale temporary file of that name is removed first; a failed
// write removes ours, a failed rename leaves it for the next save.
Result<void, TargetError> save_atomic(const std::filesystem::path& path, const TargetReadiness& record);

// Removes the temporary files ".readiness-<pid>.tmp" in `folder` whose
// writing process has ended (a writer killed between create and rename).
// A living process's file, this one's included, stays. Failures are ignored.
void remove_orphaned_temporaries(const std::filesystem::path& folder);

}  // namespace readiness

// The receiver's one writer of its readiness record. The main thread
// records each successful cycle; while a later cycle is making progress
// (the process's work count has grown since the last write), another
// thread renews the last record: the same counts, a fresh time. Nothing is
// renewed before the process has recorded a cycle, so a new process still
// proves itself only by a cycle of its own; a stuck cycle renews nothing
// and its record goes stale. Writes are serialised by one lock: each is
// whole (the atomic save), they never interleave on the shared temporary
// name, and a renewal carries the counts of the latest recorded cycle.
class ReadinessWriter {
 public:
  ReadinessWriter(std::filesystem::path path, std::string version, const vyr::time::Clock& clock = vyr::time::system_clock())
      : path_(std::move(path)), version_(std::move(version)), clock_(clock) {}
  ReadinessWriter(const ReadinessWriter&) = delete;
  ReadinessWriter& operator=(const ReadinessWriter&) = delete;

  // `from_cycle` with the six counts (in its order), then `save_atomic`.
  Result<void, TargetError> record_cycle(std::uint64_t ciphertext_objects_received,
                                         std::uint64_t protected_recovery_points, std::uint64_t empty_recovery_points,
                                         std::uint64_t deferred_recovery_points,
                                         std::uint64_t rejected_ciphertext_objects,
                                         std::uint64_t rejected_recovery_points);
  // True when a record was rewritten. False, writing nothing, before the
  // first recorded cycle or when no work was done since the last write.
  Result<bool, TargetError> renew_if_progressing();
  // After a failed cycle: nothing is renewed until a cycle succeeds again,
  // so a receiver whose cycles keep failing goes stale.
  void forget_cycle();

  const std::filesystem::path& path() const { return path_; }

 private:
  Result<void, TargetError> write_locked(const TargetReadiness& record, std::uint64_t progress);

  const std::filesystem::path path_;
  const std::string version_;
  const vyr::time::Clock& clock_;
  std::mutex mutex_;
  std::optional<TargetReadiness> last_;  // the latest recorded cycle's record
  std::uint64_t progress_at_write_ = 0;
};
}  // namespace vyr::state
