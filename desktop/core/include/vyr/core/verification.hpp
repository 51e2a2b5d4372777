#pragma once
// Verification: the engine re-reads the newest recovery point of every
// protected folder in full; only a clean result is stored as lastVerification.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

struct KopiaVerifyStats {
  std::uint64_t read_file_count = 0;
  std::uint64_t read_bytes = 0;
  // What the point's root summary says it holds (expectedTotalObjectCount,
  // expectedTotalFileCount, expectedTotalBytes): files, folders and links;
  // files; the files' bytes, duplicates included. None when not reported.
  std::optional<std::uint64_t> expected_object_count;
  std::optional<std::uint64_t> expected_file_count;
  std::optional<std::uint64_t> expected_bytes;

  bool operator==(const KopiaVerifyStats&) const = default;
};

// One JSON line of the engine's verify output.
struct KopiaVerifyLine {
  std::optional<KopiaVerifyStats> stats;
  std::optional<std::uint64_t> error_count;

  bool operator==(const KopiaVerifyLine&) const = default;
};

// The last line of the engine's output (invalid UTF-8 replaced) that reads
// whole as a KopiaVerifyLine; lines that do not (progress text, blank lines,
// other JSON) are skipped. None: "Vyr could not understand the verification
// result.".
Result<KopiaVerifyLine, std::string> parse_verify_output(std::string_view engine_output);

// Why the engine's counts for one recovery point of `folder` prove nothing,
// or none when they can stand. They cannot when the point holds files or
// bytes and none were read, or when more was read than it holds (each
// object is read once, so duplicates only lower the counts, but links are
// read as files whose targets count as bytes, which the totals leave out:
// each possible link allows one file and the platform's longest target).
// Counts without the expected totals are taken as they are.
std::optional<std::string> unproven_verification(const KopiaVerifyStats& stats, const std::string& folder);

// Verifies every protected folder's newest recovery point and stores the
// record. The caller holds the operation lock and has begun a job. An engine
// run that exits 1 fails with its own sentence when the point is no longer
// in a list read again; else one with a line reporting errors counts those
// errors (the content-errors sentence follows once every folder ran), and
// one without such a line fails with the engine's sentence. A clean run
// whose counts are unproven_verification's fails with its sentence.
Result<VerificationRecord, std::string> verify_latest_internal(AppState& state, const OperationPermit& permit);

// The "Verify all folders" command: a "manual-verification" job around
// verify_latest_internal.
Result<VerificationRecord, std::string> verify_latest(AppState& state);

}  // namespace vyr::core
