/*
 * Persists the last failed target handoff as a small private JSON file, and removes that file once
 * a handoff succeeds. Saving cuts the texts to the bounds that parsing enforces, writes a
 * temporary file in the same folder and renames it into place. Loading treats a missing,
 * unreadable or invalid file alike as no warning. Recording an outcome ignores failures of the
 * removal or the save, so the caller learns nothing of them.
 */
#include "vyr/remote/handoff_warning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/text.hpp"

namespace vyr::remote {
namespace {

constexpr const char* kCouldNotSave = "VYR could not save target handoff status.";

// The temporary name holds only the process id: saves of this process take
// turns, so two never write one temporary file at once.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

json::Json TargetHandoffWarning::to_json() const {
  json::Json out = json::Json::object();
  out["schema"] = schema;
  out["expectedVersion"] = expected_version;
  out["attemptedAt"] = attempted_at;
  out["message"] = message;
  return out;
}

// Each of the four members must be present as a text, and then schema, lengths and time stamp are
// checked. Any fault gives nullopt without a reason.
std::optional<TargetHandoffWarning> parse_target_handoff_warning(std::string_view bytes) {
  auto value = json::parse_strict(bytes);
  if (!value) return std::nullopt;
  auto record = json::read_record<TargetHandoffWarning>(
      *value, "handoff warning", {"schema", "expectedVersion", "attemptedAt", "message"}, json::kRecordWords,
      [](const json::Record& r, TargetHandoffWarning& out, std::string& fault) {
        return json::take(r.text("schema"), out.schema, fault) &&
               json::take(r.text("expectedVersion"), out.expected_version, fault) &&
               json::take(r.text("attemptedAt"), out.attempted_at, fault) &&
               json::take(r.text("message"), out.message, fault);
      });
  if (!record) return std::nullopt;
  if (record->schema != kHandoffWarningSchema || record->expected_version.size() > kMaxExpectedVersionBytes ||
      record->message.size() > kMaxHandoffMessageBytes || !time::parse_rfc3339(record->attempted_at)) {
    return std::nullopt;
  }
  return std::move(record).value();
}

std::optional<TargetHandoffWarning> load_target_handoff_warning(const std::filesystem::path& path) {
  // The shared reader refuses a link, another kind of file, bits for group
  // or others and a file over the bound.
  auto bytes = files::read_private_bounded(path, kMaxHandoffWarningBytes);
  if (!bytes) return std::nullopt;
  return parse_target_handoff_warning(*bytes);
}

Status save_target_handoff_warning(const std::filesystem::path& path, std::string_view expected_version,
                                   std::string_view message, const time::Clock& clock) {
  TargetHandoffWarning warning;
  warning.schema = std::string(kHandoffWarningSchema);
  // Cut to the same limit the parser checks, as is the message below; an uncut text over the limit
  // would be saved and then refused on load.
  warning.expected_version = text::first_bytes_whole(expected_version, kMaxExpectedVersionBytes);
  warning.attempted_at = time::format_desktop(clock.now());
  warning.message = text::first_bytes_whole(message, kMaxHandoffMessageBytes);

  const auto parent = path.parent_path();
  // A bare file name has no parent and a path ending in a slash has no file name; neither gives a
  // folder to secure and a file to rename onto.
  if (parent.empty() || path.filename().empty()) return err("VYR target handoff warning path is invalid.");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return err(kCouldNotSave);
  // create_directories leaves the mode of an existing folder alone, so the owner-only mode is set
  // explicitly each time.
  if (::chmod(parent.c_str(), 0700) != 0) return err("VYR could not secure target handoff status.");
  const std::string bytes = json::to_file_form(warning.to_json()) + "\n";

  // Held until the function returns, so that the unlink, write and rename of one save are not
  // mixed with those of another thread.
  std::lock_guard<std::mutex> turn(save_mutex());
  // Placed beside the final file because rename replaces a file atomically only within one file
  // system.
  const auto temporary = parent / (".handoff-warning-" + std::to_string(::getpid()) + ".tmp");
  ::unlink(temporary.c_str());
  // The unlink above clears a leftover from an earlier process with the same id. O_EXCL then makes
  // the open fail if anything has appeared under the name since, so the 0600 mode applies to a
  // newly created file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(kCouldNotSave);
  int failure = files::write_all(fd, bytes);
  // errno is copied at once because the close and unlink of the failure path may change it.
  if (failure == 0 && ::fdatasync(fd) != 0) failure = errno;
  if (failure != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return err(std::string("VYR could not save target handoff status: ") + files::os_error_text(failure));
  }
  ::close(fd);
  // Runs only after the data has been flushed, so a reader finds either the previous warning or
  // the complete new one.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return err("VYR could not publish target handoff status.");
  return ok_status();
}

void record_target_handoff_result(const std::filesystem::path& path, std::string_view expected_version,
                                  const Status& outcome, const time::Clock& clock) {
  if (outcome) {
    ::unlink(path.c_str());
    return;
  }
  (void)save_target_handoff_warning(path, expected_version, outcome.error(), clock);
}

}  // namespace vyr::remote
