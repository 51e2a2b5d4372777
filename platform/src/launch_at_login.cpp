#include "vyr/platform/launch_at_login.hpp"

#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/common/text.hpp"
#include "vyr/platform/folders.hpp"

namespace vyr::platform {
namespace {

// A string value of the entry file, whose own escapes apply first when it is read.
std::string string_value(const std::string& raw) {
  std::string value;
  for (char c : raw) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

Result<std::string, std::string> autostart_exec_value(const std::filesystem::path& executable) {
  const std::string& raw = executable.native();
  if (!executable.is_absolute()) return err("The executable path is not absolute.");
  if (!text::is_valid_utf8(raw)) return err("The executable path is not UTF-8.");
  // Quoted always: a quoted argument is valid whatever the path holds.
  std::string quoted = "\"";
  for (char c : raw) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return string_value(quoted);
}

Result<std::string, std::string> autostart_entry(const std::filesystem::path& executable,
                                                 const std::optional<std::filesystem::path>& icon) {
  auto exec = autostart_exec_value(executable);
  if (!exec) return exec;
  std::string icon_line;
  if (icon && icon->is_absolute() && text::is_valid_utf8(icon->native())) {
    icon_line = "Icon=" + string_value(icon->native()) + "\n";
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vyr\n"
         "Comment=Scheduled protection\n"
         "Exec=" + *exec + "\n" + icon_line +
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostart::XdgAutostart(std::string application_identifier, std::filesystem::path executable,
                           std::optional<std::filesystem::path> config_dir,
                           std::optional<std::filesystem::path> icon)
    : identifier_(std::move(application_identifier)),
      executable_(std::move(executable)),
      config_dir_(config_dir ? std::move(config_dir) : user_config_directory()),
      icon_(std::move(icon)) {}

std::optional<std::filesystem::path> XdgAutostart::entry_path() const {
  if (!config_dir_) return std::nullopt;
  return *config_dir_ / "autostart" / (identifier_ + ".desktop");
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return err("The per-user configuration folder is unknown.");
  auto entry = autostart_entry(executable_, icon_);
  if (!entry) return err(std::move(entry.error()));
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return err(ec.message());
  if (auto written = files::write_private_atomic(*path, *entry); !written) {
    return err(std::move(written.error().system_message));
  }
  return ok_status();
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return err("The per-user configuration folder is unknown.");
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return err(ec.message());
  return ok_status();
}

Status RecordingLaunchAtLogin::enable() {
  std::lock_guard<std::mutex> lk(mu_);
  ++calls_;
  if (failing_) return err("The login items could not be changed.");
  enabled_ = true;
  return ok_status();
}

Status RecordingLaunchAtLogin::disable() {
  std::lock_guard<std::mutex> lk(mu_);
  ++calls_;
  if (failing_) return err("The login items could not be changed.");
  enabled_ = false;
  return ok_status();
}

std::optional<bool> RecordingLaunchAtLogin::enabled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return enabled_;
}

int RecordingLaunchAtLogin::calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

void RecordingLaunchAtLogin::fail(bool failing) {
  std::lock_guard<std::mutex> lk(mu_);
  failing_ = failing;
}

}  // namespace vyr::platform
