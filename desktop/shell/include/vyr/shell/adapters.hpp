#pragma once
// What differs between the product and the test host. Everything else (the
// set-up, the router, the bodies, the runner and the quit path) is shared.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/shell/ipc.hpp"

namespace vyr::shell {

// The folder-choice dialog; none when the user cancelled.
class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  virtual std::optional<std::string> choose_folder(const std::string& title) = 0;
};

// The updater as the page uses it. check answers null when no newer release
// exists, else the update object; failures are the updater's text.
class Updater {
 public:
  virtual ~Updater() = default;
  virtual Result<json::Json, std::string> check(std::uint64_t timeout_ms) = 0;
  virtual Status download_and_install(std::uint64_t rid) = 0;
};

// The running executable's path, resolved once at start-up: after an update
// is swapped in by rename, /proc/self/exe names the file that was moved aside.
class ExePathProvider {
 public:
  virtual ~ExePathProvider() = default;
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
};

// Replaces the process with a new instance of `executable`. The product's
// form returns only when the new image could not be started (the system's
// reason); a test host's answers success.
class Restarter {
 public:
  virtual ~Restarter() = default;
  virtual Status restart(const std::filesystem::path& executable) = 0;
};

// Ends the process with `status` once the quit path has run.
class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  virtual void exit(int status) = 0;
};

// The window "main".
class Window {
 public:
  virtual ~Window() = default;
  virtual bool show() = 0;
  virtual bool focus() = 0;
  virtual bool hide() = 0;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayItem {
  std::optional<std::string> icon;  // the default window icon, when there is one
  std::string tooltip;
  std::vector<MenuItem> menu;
};

// The menu-bar item; the host keeps it for the life of the process.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status build(const TrayItem& item) = 0;
};

// The receiver calls the restart hands over with (remote targets and fleet).
struct ReceiverPaths {
  std::filesystem::path config_json;
  std::filesystem::path trust_file;
};

class TargetHandoff {
 public:
  virtual ~TargetHandoff() = default;
  // False while the hand-over calls have not landed in this build.
  virtual bool available() const = 0;
  virtual Result<ReceiverPaths, std::string> remote_target_paths() = 0;
  virtual Result<std::string, std::string> installed_target_version() = 0;
  virtual Status activate_remote_target_launch_agent(const std::string& version,
                                                     const std::filesystem::path& readiness_json) = 0;
  virtual Status save_target_handoff_warning(const std::filesystem::path& warning_json, const std::string& version,
                                             const std::string& message) = 0;
};

// Answers for the remote commands while their bodies have not landed (the
// test host's scripted queue). None: the command answers as it would without.
class RemoteAnswers {
 public:
  virtual ~RemoteAnswers() = default;
  virtual std::optional<IpcAnswer> next(const std::string& command) = 0;
};

}  // namespace vyr::shell
