#pragma once
// Restart after an update: the package on disk must report the version the
// updater installed before the running process is replaced, and an enrolled
// receiver is handed over to the new package first.
#include <filesystem>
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

}  // namespace vyr::shell
