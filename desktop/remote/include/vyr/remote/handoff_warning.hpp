#pragma once
// handoff-warning.json: the desktop's record that a hand-over to the
// receiver of an expected version failed. The status shows its message and
// treats the receiver as not ready while it stands.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"

namespace vyr::remote {

inline constexpr std::string_view kHandoffWarningSchema = "vyr.target-handoff-warning.v1";
inline constexpr std::size_t kMaxHandoffWarningBytes = 16'384;
inline constexpr std::size_t kMaxExpectedVersionBytes = 64;
inline constexpr std::size_t kMaxHandoffMessageBytes = 300;

struct TargetHandoffWarning {
  std::string schema;
  std::string expected_version;
  std::string attempted_at;
  std::string message;

  bool operator==(const TargetHandoffWarning&) const = default;
  json::Json to_json() const;
};

// Parses the file's bytes: exactly the four texts, each once, within their
// limits, a known schema and an RFC 3339 time. None for anything else.
std::optional<TargetHandoffWarning> parse_target_handoff_warning(std::string_view bytes);

// The warning at `path`; none when it is missing, a link, not a regular
// file, open to group or others, over 16,384 bytes or invalid. Never fails.
std::optional<TargetHandoffWarning> load_target_handoff_warning(const std::filesystem::path& path);

// Saves a warning attempted now: the version and the message cut to 64 and
// 300 bytes at a character boundary (the reader's limits are bytes), the
// file two-space JSON and one line feed, mode 0600, forced to disk, in a
// folder narrowed to 0700.
Status save_target_handoff_warning(const std::filesystem::path& path, std::string_view expected_version,
                                   std::string_view message,
                                   const time::Clock& clock = time::system_clock());

// Success removes the warning, a failure saves it with that sentence; what
// fails here is dropped.
void record_target_handoff_result(const std::filesystem::path& path, std::string_view expected_version,
                                  const Status& outcome, const time::Clock& clock = time::system_clock());

}  // namespace vyr::remote
