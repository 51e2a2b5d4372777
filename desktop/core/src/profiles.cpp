/*
 * Stores the organization name and switches an installation from its QA profile to a production
 * one. The switch saves the QA configuration in a new archive folder, moves the engine's
 * connection file there, and only then replaces the live configuration. That order puts the QA
 * settings on disk before anything live changes, and lets a failed switch move the connection
 * back. The archive folders also serve as the record from which past profiles are counted.
 */
#include "vyr/core/profiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core {
namespace {

// "qa-" and the UTC time as %Y%m%d-%H%M%S-%3f.
std::string archive_name(time::TimePoint now) {
  const std::int64_t millis = time::unix_millis(now);
  // Rounds down for times before 1970 too, so the fraction stays within 0 to 999: -1 ms gives
  // second -1 and fraction 999, where plain division would give second 0 and fraction -1.
  const std::int64_t seconds = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  const auto fraction = static_cast<int>(millis - seconds * 1000);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "qa-%04d%02d%02d-%02d%02d%02d-%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  return buf;
}

std::string os_error(int e) { return files::system_error_text(e); }

// A link counts as present even when its target is missing; a path that lstat cannot query counts
// as absent.
bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Starts from the defaults, so whatever is not copied here, such as the protected folders and the
// repository path, does not carry over from the QA profile.
AppConfig production_config(const AppConfig& qa) {
  AppConfig production = AppConfig::defaults();
  production.profile_kind = "production";
  production.exclusions = qa.exclusions;
  production.retention = qa.retention;
  production.business = qa.business;
  return production;
}

}  // namespace

Result<BusinessProfile, std::string> set_business_profile(AppState& state, const std::string& organization_name) {
  const std::string name = text::trim(organization_name);
  // The limit counts code points rather than bytes, so a letter that takes two bytes in UTF-8 can
  // still count as one.
  if (text::code_point_length(name) > kMaxOrganizationNameChars ||
      name.find_first_of("\r\n") != std::string::npos) {
    return err("Use an organization name of 80 characters or fewer.");
  }
  auto stored = update_config(state, [&](AppConfig& config) {
    // A name that is blank after trimming clears the stored one.
    config.business.organization_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    config.business.policy_revision = "local-" + std::to_string(time::unix_seconds(state.clock.now()));
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return stored->business;
}

Result<std::string, std::string> start_production_profile(AppState& state) {
  auto permit = state.operation_lock.acquire();
  auto qa = read_config(state);
  if (!qa) return err(std::move(qa.error()));
  if (qa->profile_kind == "production") return err("Production protection is already active.");
  {
    // The inner block drops `active` before the file work starts, so the job slot is not held
    // during it.
    auto active = state.active_job.lock();
    if (!active) return err(std::move(active.error()));
    if ((**active).has_value()) return err("Wait for the active protection operation to finish.");
  }

  const auto data_dir = state.state_file_path.parent_path();
  if (data_dir.empty()) return err("Vyr could not locate its profile directory.");
  const auto profiles = data_dir / "profiles";
  const auto archive = profiles / archive_name(state.clock.now());
  // The parent folder is shared by all archives, so finding it already there is fine.
  if (::mkdir(profiles.c_str(), 0777) != 0 && errno != EEXIST) {
    return err("Vyr could not create the QA profile archive: " + os_error(errno));
  }
  // This folder must be new: a name already taken, as by a second archive in the same millisecond,
  // fails instead of mixing two profiles.
  if (::mkdir(archive.c_str(), 0700) != 0) {
    return err("Vyr could not create the QA profile archive: " + os_error(errno));
  }
  // The umask can take bits away from the mode given to mkdir; chmod sets it exactly.
  if (::chmod(archive.c_str(), 0700) != 0) {
    return err("Vyr could not secure the QA profile archive: " + os_error(errno));
  }
  if (auto saved = save_config_path(archive / "state.json", *qa); !saved) return err(std::move(saved.error()));

  const auto archived_connection = archive / "repository.config";
  bool moved = false;
  Status outcome = ok_status();
  // No connection file means there is nothing to move, and the switch goes on.
  if (exists_no_follow(state.engine_config_path)) {
    if (::rename(state.engine_config_path.c_str(), archived_connection.c_str()) != 0) {
      return err("Vyr could not archive the QA repository connection: " + os_error(errno));
    }
    moved = true;
    // The file has already moved, so a failure here is kept in `outcome` and runs through the
    // recovery below instead of returning at once.
    if (::chmod(archived_connection.c_str(), 0600) != 0) {
      outcome = err("Vyr could not secure the archived repository connection: " + os_error(errno));
    }
  }
  if (outcome) outcome = replace_config(state, production_config(*qa));
  if (!outcome) {
    // While the QA profile is still the live one it keeps its repository
    // connection. (A save that replaced state.json and only failed to force
    // its folder to disk has made production live: the connection stays
    // archived with the profile it belongs to.)
    auto live = read_config(state);
    // A live configuration that cannot be read counts as QA, so the connection is put back in that
    // case too.
    const bool qa_live = !live || live->profile_kind != "production";
    // rename would silently replace a file at the target, so the connection goes back only while
    // the live path is free.
    if (moved && qa_live && exists_no_follow(archived_connection) && !exists_no_follow(state.engine_config_path)) {
      (void)::rename(archived_connection.c_str(), state.engine_config_path.c_str());
    }
    return err(std::move(outcome.error()));
  }
  // The default schedule is off; launch at login goes off with it.
  (void)state.launch_at_login.disable();
  return std::string(kProductionReady);
}

std::uint64_t archived_profile_count(const AppState& state) {
  const auto data_dir = state.state_file_path.parent_path();
  if (data_dir.empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "profiles", ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one entry that cannot be examined from ending the whole count;
    // it is merely not counted.
    std::error_code kind_ec;
    if (std::filesystem::is_directory(it->path(), kind_ec)) ++count;  // follows links
  }
  return count;
}

}  // namespace vyr::core
