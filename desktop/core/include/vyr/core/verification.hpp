#pragma once
// Verification: the engine re-reads the newest recovery point of every
// protected folder in full; only a clean result is stored as lastVerification.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

struct KopiaVerifyStats {
  std::uint64_t read_file_count = 0;
  std::uint64_t read_bytes = 0;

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

// Verifies every protected folder's newest recovery point and stores the
// record. The caller holds the operation lock and has begun a job. An engine
// run that exits 1 with a line reporting errors counts those errors (the
// content-errors sentence follows once every folder ran); one without such a
// line fails with the engine's sentence.
Result<VerificationRecord, std::string> verify_latest_internal(AppState& state, const OperationPermit& permit);

// The "Verify all folders" command: a "manual-verification" job around
// verify_latest_internal.
Result<VerificationRecord, std::string> verify_latest(AppState& state);

}  // namespace vyr::core
