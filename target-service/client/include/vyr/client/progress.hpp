#pragma once
// What an agent's presence tags say: its backup schedule and its backup
// progress, published as a compact family of "vyr-" tags with base-36
// numbers. Malformed tags are no error: the field they feed stays empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"

namespace vyr::client {

struct AgentBackupProgress {
  std::string phase;  // one of the fourteen phase names
  std::uint32_t source_index = 0;
  std::uint32_t source_count = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_scanned = 0;  // bytes (the tag carries KiB)
  std::uint64_t total_bytes = 0;
  std::uint64_t objects_prepared = 0;
  std::uint64_t total_objects = 0;
  std::uint64_t objects_uploaded = 0;
  std::uint64_t objects_reused = 0;
  std::uint64_t bytes_uploaded = 0;
  bool resumed_preparation = false;
  std::string last_progress_at;  // RFC 3339, UTC, "+00:00"
  std::optional<std::uint64_t> elapsed_seconds;

  bool operator==(const AgentBackupProgress&) const = default;

  // Keys in field order; "elapsedSeconds" is left out when absent.
  json::Json to_json() const;
};

using Capabilities = std::vector<std::string>;

// Minutes of the one "vyr-schedule-" tag (1 to 3 base-36 digits, 15 to
// 10,080), or none.
std::optional<std::uint32_t> parse_presence_schedule(const Capabilities& capabilities);

// The progress of a presence that carries "vyr-progress-v1" and exactly one
// tag of each progress prefix, all within their bounds; or none, never a
// partly filled record.
std::optional<AgentBackupProgress> parse_presence_progress(const Capabilities& capabilities);

// The text after `prefix` of the only capability that starts with it
// (possibly empty); none when no capability or more than one does.
std::optional<std::string_view> unique_suffix(const Capabilities& capabilities, std::string_view prefix);

// 1 to 13 characters "0"-"9" or "a"-"z", read as an unsigned 64-bit number;
// an overflowing value is none.
std::optional<std::uint64_t> parse_base36(std::string_view text);

// Exactly `count` base-36 numbers separated by single "-".
std::optional<std::vector<std::uint64_t>> parse_parts(std::string_view text, std::size_t count);

// Seconds of the only "vyr-elapsed-" tag, when below 2^53; else none.
std::optional<std::uint64_t> parse_optional_elapsed(const Capabilities& capabilities);

}  // namespace vyr::client
