#pragma once
// Starting the application when the user logs in. On Linux an XDG autostart
// entry, "<application identifier>.desktop" in the autostart folder of the
// per-user configuration folder; on macOS a per-user launch agent.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "vyr/common/result.hpp"

namespace vyr::platform {

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // Errors are the system's description, for developers; callers show
  // their own sentence.
  virtual Status enable() = 0;
  // Nothing to remove is success.
  virtual Status disable() = 0;
};

class XdgAutostart final : public LaunchAtLogin {
 public:
  // `config_dir` is the per-user configuration folder (user_config_directory()
  // when not given); none makes both operations fail. `icon`, an absolute
  // path of an image, is the entry's icon when given.
  XdgAutostart(std::string application_identifier, std::filesystem::path executable,
               std::optional<std::filesystem::path> config_dir = std::nullopt,
               std::optional<std::filesystem::path> icon = std::nullopt);
  Status enable() override;
  Status disable() override;
  // Where the entry lies; none when the configuration folder is unknown.
  std::optional<std::filesystem::path> entry_path() const;

 private:
  const std::string identifier_;
  const std::filesystem::path executable_;
  const std::optional<std::filesystem::path> config_dir_;
  const std::optional<std::filesystem::path> icon_;
};

// The entry's Exec value for `executable`: the path as one quoted argument
// by the Desktop Entry rules (inside double quotes '"', '`', '$' and '\'
// take a backslash, '%' is doubled), then written as a string value ('\'
// doubled again, line breaks and tabs as escapes). Error: the path is not
// absolute or not UTF-8 (the entry could not name it).
Result<std::string, std::string> autostart_exec_value(const std::filesystem::path& executable);

// The whole autostart entry; with an icon that is an absolute UTF-8 path, its
// Icon key names it (another icon is left out).
Result<std::string, std::string> autostart_entry(const std::filesystem::path& executable,
                                                 const std::optional<std::filesystem::path>& icon = std::nullopt);

// For tests: records the state it was switched to; fails while told to.
class RecordingLaunchAtLogin final : public LaunchAtLogin {
 public:
  Status enable() override;
  Status disable() override;
  // None until the first successful call.
  std::optional<bool> enabled() const;
  int calls() const;
  void fail(bool failing);

 private:
  mutable std::mutex mu_;
  std::optional<bool> enabled_;
  int calls_ = 0;
  bool failing_ = false;
};

}  // namespace vyr::platform
