/*
 * Reads an agent's backup schedule and progress out of its capability tags, short strings made of
 * a fixed prefix and base-36 numbers joined by dashes. Each reader finds the one tag with its
 * prefix, parses the rest and checks the ranges. A missing, repeated or malformed tag gives no
 * value instead of an error. Progress is all or nothing apart from the elapsed time, which may be
 * absent, and can then be written as JSON.
 */
#include "vyr/client/progress.hpp"

#include <array>
#include <limits>
#include <utility>

#include "vyr/common/time.hpp"

namespace vyr::client {
namespace {

constexpr std::string_view kSchedulePrefix = "vyr-schedule-";
constexpr std::string_view kProgressTag = "vyr-progress-v1";
constexpr std::string_view kPhasePrefix = "vyr-phase-";
constexpr std::string_view kElapsedPrefix = "vyr-elapsed-";

// 36^12 is below 2^64 and 36^13 above it, so 13 digits can write any 64-bit value. Some 13-digit
// texts still overflow, which parse_base36 checks separately.
constexpr std::size_t kMaxBase36Digits = 13;
constexpr std::uint32_t kMinScheduleMinutes = 15;
constexpr std::uint32_t kMaxScheduleMinutes = 10'080;
constexpr std::uint64_t kMaxSources = 32;
constexpr std::uint64_t kMaxObjectCount = 1'000'000;
constexpr std::uint64_t kElapsedLimit = std::uint64_t{1} << 53;  // exact in a JSON reader's double
// 9999-12-31T23:59:59Z: the last second RFC 3339 can write.
constexpr std::uint64_t kMaxUpdatedSeconds = 253'402'300'799;

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kPhases = {{
    {"id", "idle"},
    {"pf", "preflight"},
    {"qy", "querying"},
    {"sc", "scanning"},
    {"ch", "chunking"},
    {"rs", "resuming"},
    {"up", "uploading"},
    {"fn", "finalizing"},
    {"wr", "waiting-for-receipts"},
    {"cm", "committing"},
    {"vf", "verifying"},
    {"ok", "completed"},
    {"ca", "cancelled"},
    {"er", "failed"},
}};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool has_tag(const Capabilities& capabilities, std::string_view tag) {
  for (const std::string& c : capabilities) {
    if (c == tag) return true;
  }
  return false;
}

int base36_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return -1;
}

// Stops at the largest 64-bit value where the product would wrap round to a small number.
std::uint64_t kib_to_bytes(std::uint64_t kib) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return kib > kMax / 1024 ? kMax : kib * 1024;
}

std::optional<std::vector<std::uint64_t>> numbers_of(const Capabilities& capabilities, std::string_view prefix,
                                                     std::size_t count) {
  auto suffix = unique_suffix(capabilities, prefix);
  if (!suffix) return std::nullopt;
  return parse_parts(*suffix, count);
}

}  // namespace

// Accepts digits and lower-case letters, with no sign or space. "2s" is 2 * 36 + 28 = 100.
std::optional<std::uint64_t> parse_base36(std::string_view text) {
  if (text.empty() || text.size() > kMaxBase36Digits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = base36_digit(c);
    if (digit < 0) return std::nullopt;
    // The overflow test is rearranged as a division, because value * 36 + digit could itself wrap
    // before being compared.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) / 36) {
      return std::nullopt;
    }
    value = value * 36 + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Requires exactly count numbers. With a count of 2, "1-2s" gives 1 and 100, while "1", "1-" and
// "1-2-3" are refused; the empty part after a trailing dash fails in parse_base36.
std::optional<std::vector<std::uint64_t>> parse_parts(std::string_view text, std::size_t count) {
  std::vector<std::uint64_t> out;
  out.reserve(count);
  for (;;) {
    const std::size_t dash = text.find('-');
    auto number = parse_base36(text.substr(0, dash));
    if (!number || out.size() == count) return std::nullopt;
    out.push_back(*number);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  if (out.size() != count) return std::nullopt;
  return out;
}

// The returned view points into the capability strings, so it must not outlive them.
std::optional<std::string_view> unique_suffix(const Capabilities& capabilities, std::string_view prefix) {
  std::optional<std::string_view> found;
  for (const std::string& c : capabilities) {
    if (!starts_with(c, prefix)) continue;
    // A second match makes the answer ambiguous, even if both tags are identical, so neither is
    // used.
    if (found) return std::nullopt;
    found = std::string_view(c).substr(prefix.size());
  }
  return found;
}

// The schedule is in minutes, from 15 to 10080. "f" is 15, and "7s0" is 7 * 1296 + 28 * 36 + 0 =
// 10080, so three digits are enough for the upper limit.
std::optional<std::uint32_t> parse_presence_schedule(const Capabilities& capabilities) {
  auto suffix = unique_suffix(capabilities, kSchedulePrefix);
  // Tags of 14 to 16 bytes: one to three digits.
  if (!suffix || suffix->empty() || suffix->size() > 3) return std::nullopt;
  auto minutes = parse_base36(*suffix);
  if (!minutes || *minutes < kMinScheduleMinutes || *minutes > kMaxScheduleMinutes) return std::nullopt;
  return static_cast<std::uint32_t>(*minutes);
}

std::optional<std::uint64_t> parse_optional_elapsed(const Capabilities& capabilities) {
  auto suffix = unique_suffix(capabilities, kElapsedPrefix);
  if (!suffix) return std::nullopt;
  auto seconds = parse_base36(*suffix);
  if (!seconds || *seconds >= kElapsedLimit) return std::nullopt;
  return seconds;
}

std::optional<AgentBackupProgress> parse_presence_progress(const Capabilities& capabilities) {
  if (!has_tag(capabilities, kProgressTag)) return std::nullopt;

  auto code = unique_suffix(capabilities, kPhasePrefix);
  if (!code || code->size() != 2) return std::nullopt;
  std::string_view phase;
  for (const auto& [tag, name] : kPhases) {
    if (tag == *code) phase = name;
  }
  // No table entry has an empty name, so an empty phase here means that the code is unknown.
  if (phase.empty()) return std::nullopt;

  auto src = numbers_of(capabilities, "vyr-src-", 2);
  if (!src) return std::nullopt;
  auto files = numbers_of(capabilities, "vyr-files-", 2);
  if (!files) return std::nullopt;
  auto kib = numbers_of(capabilities, "vyr-b-", 3);
  if (!kib) return std::nullopt;
  auto objects = numbers_of(capabilities, "vyr-o-", 4);
  if (!objects) return std::nullopt;
  auto updated = numbers_of(capabilities, "vyr-updated-", 1);
  if (!updated) return std::nullopt;

  // The order of the numbers is fixed by the tags: sources are index and count, files are scanned
  // and total, KiB are scanned, total and uploaded, objects are prepared, total, uploaded and
  // reused.
  const auto& s = *src;
  const auto& f = *files;
  const auto& b = *kib;
  const auto& o = *objects;
  // Byte counts are compared while still in KiB, before kib_to_bytes can cap both at the same
  // value.
  if (s[1] > kMaxSources || s[0] > s[1] || f[0] > f[1] || b[0] > b[1]) return std::nullopt;
  for (std::uint64_t n : o) {
    if (n > kMaxObjectCount) return std::nullopt;
  }
  // With a total of zero, the uploaded and reused counts are not held against it.
  if (o[1] != 0 && (o[2] > o[1] || o[3] > o[1])) return std::nullopt;
  // Not negative as signed seconds, and a time RFC 3339 can write.
  if ((*updated)[0] > kMaxUpdatedSeconds) return std::nullopt;

  AgentBackupProgress p;
  p.phase = std::string(phase);
  p.source_index = static_cast<std::uint32_t>(s[0]);
  p.source_count = static_cast<std::uint32_t>(s[1]);
  p.files_scanned = f[0];
  p.total_files = f[1];
  p.bytes_scanned = kib_to_bytes(b[0]);
  p.total_bytes = kib_to_bytes(b[1]);
  p.objects_prepared = o[0];
  p.total_objects = o[1];
  p.objects_uploaded = o[2];
  p.objects_reused = o[3];
  p.bytes_uploaded = kib_to_bytes(b[2]);
  p.resumed_preparation = phase == "resuming";
  p.last_progress_at = time::format_desktop(time::Instant(static_cast<std::int64_t>((*updated)[0]), 0));
  // A bad elapsed tag leaves this field empty and does not discard the rest of the progress.
  p.elapsed_seconds = parse_optional_elapsed(capabilities);
  return p;
}

json::Json AgentBackupProgress::to_json() const {
  json::Json out = json::Json::object();
  out["phase"] = phase;
  out["sourceIndex"] = source_index;
  out["sourceCount"] = source_count;
  out["filesScanned"] = files_scanned;
  out["totalFiles"] = total_files;
  out["bytesScanned"] = bytes_scanned;
  out["totalBytes"] = total_bytes;
  out["objectsPrepared"] = objects_prepared;
  out["totalObjects"] = total_objects;
  out["objectsUploaded"] = objects_uploaded;
  out["objectsReused"] = objects_reused;
  out["bytesUploaded"] = bytes_uploaded;
  out["resumedPreparation"] = resumed_preparation;
  out["lastProgressAt"] = last_progress_at;
  // The key is left out when there is no value, so readers must not expect it or a null.
  if (elapsed_seconds) out["elapsedSeconds"] = *elapsed_seconds;
  return out;
}

}  // namespace vyr::client
