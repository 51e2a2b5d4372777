// Building the readiness record of a successful cycle and writing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/work_progress.hpp"
#include "vyr/state/readiness.hpp"

namespace vyr::state {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNonceBytes = 16;

std::atomic<relay::RandomSource*> nonce_source{nullptr};

// Drawn on the first call; the outcome, absence included, is kept for the
// life of the process (a receiver whose random source failed must be
// restarted before it can prove its identity).
const std::optional<std::string>& process_nonce_cell() {
  static const std::optional<std::string> kProcessNonce = []() -> std::optional<std::string> {
    relay::RandomSource* source = nonce_source.load();
    std::array<std::uint8_t, kNonceBytes> bytes{};
    if (!(source ? *source : relay::system_random()).fill(bytes)) return std::nullopt;
    return vyr::hex::encode(bytes);
  }();
  return kProcessNonce;
}

TargetError storage_errno(int e) { return TargetError::storage(vyr::files::system_error_text(e)); }

}  // namespace

std::optional<std::string> process_nonce() { return process_nonce_cell(); }

void set_process_nonce_source(relay::RandomSource& source) { nonce_source.store(&source); }

Result<TargetReadiness, TargetError> TargetReadiness::from_cycle(
    std::string_view version, std::uint64_t ciphertext_objects_received,
    std::uint64_t protected_recovery_points, std::uint64_t empty_recovery_points,
    std::uint64_t deferred_recovery_points, std::uint64_t rejected_ciphertext_objects,
    std::uint64_t rejected_recovery_points, const vyr::time::Clock& clock) {
  TargetReadiness r;
  r.schema = std::string(kReadinessSchema);
  r.version = std::string(version);
  r.successful_at = vyr::time::format_receiver(clock.now());
  const bool problems =
      deferred_recovery_points != 0 || rejected_ciphertext_objects != 0 || rejected_recovery_points != 0;
  r.status = problems ? "attention" : "ready";
  r.process_id = static_cast<std::uint32_t>(::getpid());
  auto nonce = state::process_nonce();
  if (!nonce) return err(TargetError::identity("VYR could not establish target process identity"));
  r.process_nonce = *nonce;
  r.ciphertext_objects_received = ciphertext_objects_received;
  r.protected_recovery_points = protected_recovery_points;
  r.empty_recovery_points = empty_recovery_points;
  r.deferred_recovery_points = deferred_recovery_points;
  r.rejected_ciphertext_objects = rejected_ciphertext_objects;
  r.rejected_recovery_points = rejected_recovery_points;
  if (auto valid = r.validate(); !valid) return err(std::move(valid).error());
  return r;
}

namespace readiness {

Result<std::string, TargetError> serialize(const TargetReadiness& r) {
  try {
    vyr::json::Json j = vyr::json::Json::object();
    j["schema"] = r.schema;
    j["version"] = r.version;
    j["successfulAt"] = r.successful_at;
    j["status"] = r.status;
    j["ciphertextObjectsReceived"] = r.ciphertext_objects_received;
    j["protectedRecoveryPoints"] = r.protected_recovery_points;
    j["emptyRecoveryPoints"] = r.empty_recovery_points;
    j["deferredRecoveryPoints"] = r.deferred_recovery_points;
    j["rejectedCiphertextObjects"] = r.rejected_ciphertext_objects;
    j["rejectedRecoveryPoints"] = r.rejected_recovery_points;
    j["processId"] = r.process_id;
    j["processNonce"] = r.process_nonce;
    return vyr::json::to_file_form(j);
  } catch (const std::exception&) {
    return err(TargetError::encoding("VYR could not serialize target readiness"));
  }
}

Result<void, TargetError> save_atomic(const fs::path& path, const TargetReadiness& record) {
  if (auto valid = record.validate(); !valid) return err(std::move(valid).error());
  auto text = serialize(record);
  if (!text) return err(std::move(text).error());
  if (text->size() > kMaxReadinessBytes) {
    return err(TargetError::configuration("VYR target readiness evidence is too large"));
  }
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return err(TargetError::configuration("VYR target readiness path is invalid"));
  }
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(TargetError::storage(ec.message()));
  if (::chmod(parent.c_str(), 0700) != 0) return err(storage_errno(errno));

  // Named by the process id: two receivers writing at once never share one,
  // and a file left by a killed writer of the same id is cleared here.
  const fs::path temp = parent / (".readiness-" + std::to_string(::getpid()) + ".tmp");
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(storage_errno(errno));
  text->push_back('\n');
  int failure = vyr::files::write_all(fd, *text);
  if (failure == 0) failure = vyr::files::fsync_retrying(fd);
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    return err(storage_errno(failure));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return err(storage_errno(errno));
  return {};
}

void remove_orphaned_temporaries(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view prefix = ".readiness-";
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (vyr::files::process_gone(std::stoll(digits))) ::unlink(it->path().c_str());
  }
}

}  // namespace readiness

Result<void, TargetError> ReadinessWriter::record_cycle(std::uint64_t ciphertext_objects_received,
                                                        std::uint64_t protected_recovery_points,
                                                        std::uint64_t empty_recovery_points,
                                                        std::uint64_t deferred_recovery_points,
                                                        std::uint64_t rejected_ciphertext_objects,
                                                        std::uint64_t rejected_recovery_points) {
  std::lock_guard hold(mutex_);
  // Read before the record is built: work done while it is written counts
  // for the next renewal.
  const std::uint64_t progress = work_progress::total();
  auto record = TargetReadiness::from_cycle(version_, ciphertext_objects_received, protected_recovery_points,
                                            empty_recovery_points, deferred_recovery_points,
                                            rejected_ciphertext_objects, rejected_recovery_points, clock_);
  if (!record) return err(std::move(record).error());
  return write_locked(*record, progress);
}

Result<bool, TargetError> ReadinessWriter::renew_if_progressing() {
  std::lock_guard hold(mutex_);
  const std::uint64_t progress = work_progress::total();
  if (!last_ || progress == progress_at_write_) return false;
  TargetReadiness renewed = *last_;
  renewed.successful_at = vyr::time::format_receiver(clock_.now());
  if (auto written = write_locked(renewed, progress); !written) return err(std::move(written).error());
  return true;
}

void ReadinessWriter::forget_cycle() {
  std::lock_guard hold(mutex_);
  last_.reset();
}

Result<void, TargetError> ReadinessWriter::write_locked(const TargetReadiness& record, std::uint64_t progress) {
  if (auto saved = readiness::save_atomic(path_, record); !saved) return err(std::move(saved).error());
  last_ = record;
  progress_at_write_ = progress;
  return {};
}

}  // namespace vyr::state
