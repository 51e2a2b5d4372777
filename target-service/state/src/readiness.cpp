#include "vyr/state/readiness.hpp"

#include <array>
#include <chrono>

#include "vyr/common/files.hpp"
#include "vyr/common/json.hpp"
#include "vyr/state/state_directory.hpp"

namespace vyr::state {
namespace {

using vyr::json::Json;

constexpr const char* kUnsafe = "VYR target readiness evidence is unsafe";
constexpr const char* kMalformed = "VYR target readiness evidence is malformed";
constexpr const char* kInvalid = "VYR target readiness evidence is invalid";

constexpr std::int64_t kFutureToleranceSeconds = 5;

bool is_version_text(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_nonce_text(std::string_view n) {
  if (n.size() != 32) return false;
  for (char c : n) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Seconds and nanoseconds of a time, the nanoseconds in [0, 1e9), so that two
// times far apart can be compared without overflowing 64 bits.
struct Split {
  std::int64_t seconds;
  std::int64_t nanos;
};

Split split(vyr::time::Instant t) { return {t.seconds, t.nanos}; }

}  // namespace

Result<void, TargetError> TargetReadiness::validate() const {
  auto invalid = [] { return err(TargetError::configuration(kInvalid)); };
  if (schema != kReadinessSchema) return invalid();
  bool problems = deferred_recovery_points != 0 || rejected_ciphertext_objects != 0 ||
                  rejected_recovery_points != 0;
  if (status != (problems ? "attention" : "ready")) return invalid();
  if (!is_version_text(version)) return invalid();
  if (!vyr::time::parse_rfc3339(successful_at)) return invalid();
  if (process_id == 0) return invalid();
  if (!is_nonce_text(process_nonce)) return invalid();
  return {};
}

bool TargetReadiness::is_fresh_for_process(std::string_view expected_version,
                                           std::optional<std::uint32_t> expected_process_id,
                                           vyr::time::TimePoint lower_bound,
                                           vyr::time::TimePoint now,
                                           std::int64_t max_age_seconds) const {
  auto at = vyr::time::parse_rfc3339(successful_at);
  if (!at) return false;
  if (!validate()) return false;
  if (status != "ready") return false;
  if (version != expected_version) return false;
  if (expected_process_id && process_id != *expected_process_id) return false;
  if (*at < lower_bound) return false;

  // now - successfulAt = ds seconds + dn nanoseconds, |dn| < 1 s.
  Split a = split(*at);
  Split n = split(now);
  std::int64_t ds = n.seconds - a.seconds;
  std::int64_t dn = n.nanos - a.nanos;
  // Later than now + 5 s.
  if (ds < -kFutureToleranceSeconds || (ds == -kFutureToleranceSeconds && dn < 0)) {
    return false;
  }
  // Whole seconds of the age, truncated towards zero.
  std::int64_t age = ds;
  if (ds > 0 && dn < 0) age -= 1;
  if (ds < 0 && dn > 0) age += 1;
  return age <= max_age_seconds;
}

bool TargetReadiness::is_fresh_for(std::string_view expected_version,
                                   vyr::time::TimePoint lower_bound, vyr::time::TimePoint now,
                                   std::int64_t max_age_seconds) const {
  return is_fresh_for_process(expected_version, std::nullopt, lower_bound, now, max_age_seconds);
}

namespace readiness {

Result<std::filesystem::path, TargetError> default_path() {
  auto dir = config::default_state_directory();
  if (!dir) return err(std::move(dir).error());
  return *dir / "readiness.json";
}

Result<TargetReadiness, TargetError> parse(std::string_view bytes) {
  auto malformed = [] { return err(TargetError::configuration(kMalformed)); };
  auto parsed = vyr::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return malformed();
  const Json& doc = *parsed;

  TargetReadiness r;
  const std::array<std::pair<const char*, std::string*>, 5> texts = {{
      {"schema", &r.schema},
      {"version", &r.version},
      {"successfulAt", &r.successful_at},
      {"status", &r.status},
      {"processNonce", &r.process_nonce},
  }};
  for (const auto& [key, out] : texts) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return malformed();
    *out = it->get_ref<const std::string&>();
  }
  const std::array<std::pair<const char*, std::uint64_t*>, 6> counts = {{
      {"ciphertextObjectsReceived", &r.ciphertext_objects_received},
      {"protectedRecoveryPoints", &r.protected_recovery_points},
      {"emptyRecoveryPoints", &r.empty_recovery_points},
      {"deferredRecoveryPoints", &r.deferred_recovery_points},
      {"rejectedCiphertextObjects", &r.rejected_ciphertext_objects},
      {"rejectedRecoveryPoints", &r.rejected_recovery_points},
  }};
  for (const auto& [key, out] : counts) {
    auto it = doc.find(key);
    if (it == doc.end() || !vyr::json::is_unsigned(*it)) return malformed();
    *out = it->get<std::uint64_t>();
  }
  auto pid = doc.find("processId");
  if (pid == doc.end() || !vyr::json::is_unsigned(*pid, UINT32_MAX)) return malformed();
  r.process_id = static_cast<std::uint32_t>(pid->get<std::uint64_t>());

  auto valid = r.validate();
  if (!valid) return err(std::move(valid).error());
  return r;
}

Result<TargetReadiness, TargetError> load(const std::filesystem::path& path) {
  auto bytes = vyr::files::read_private_bounded(path, kMaxReadinessBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.kind) {
      case vyr::files::ReadRefusal::missing:
      case vyr::files::ReadRefusal::io:
        return err(TargetError::storage(e.system_message));
      case vyr::files::ReadRefusal::not_regular:
      case vyr::files::ReadRefusal::symlink:
      case vyr::files::ReadRefusal::too_large:
      case vyr::files::ReadRefusal::not_private:
        return err(TargetError::configuration(kUnsafe));
    }
    return err(TargetError::storage(e.system_message));
  }
  return parse(*bytes);
}

}  // namespace readiness
}  // namespace vyr::state
