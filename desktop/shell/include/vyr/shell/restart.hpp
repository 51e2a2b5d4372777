#pragma once
// Restart after an update: the package on disk must report the version the
// updater installed before the running process is replaced, and an enrolled
// receiver is handed over to the new package first.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/shell/app.hpp"

namespace vyr::shell {

inline constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

// 1 to 64 bytes, each an ASCII letter or digit, ".", "-" or "+".
bool valid_expected_version(std::string_view version);

enum class PlistFault {
  unreadable,  // not a property list (XML or binary)
  invalid,     // root not a dictionary, or the version not a string of 1..64 bytes
};

// CFBundleShortVersionString of an Info.plist's bytes.
Result<std::string, PlistFault> read_bundle_version(std::string_view plist_bytes);

// The command. Answers a sentence, or restarts through app.restart() and
// does not return in the product (a test host's restarter returns: success).
Status restart_after_update(App& app, const std::string& expected_version);

// The receiver calls until remote targets and fleet land: the paths are
// known, and an enrolled receiver stops the restart with the remote
// not-available sentence rather than being left behind without a hand-over.
class PendingTargetHandoff final : public TargetHandoff {
 public:
  explicit PendingTargetHandoff(std::shared_ptr<ExePathProvider> exe_path) : exe_path_(std::move(exe_path)) {}
  bool available() const override { return false; }
  Result<ReceiverPaths, std::string> remote_target_paths() override;
  Result<std::string, std::string> installed_target_version() override;
  Status activate_remote_target_launch_agent(const std::string& version,
                                             const std::filesystem::path& readiness_json) override;
  Status save_target_handoff_warning(const std::filesystem::path& warning_json, const std::string& version,
                                     const std::string& message) override;

 private:
  std::shared_ptr<ExePathProvider> exe_path_;
};

}  // namespace vyr::shell
