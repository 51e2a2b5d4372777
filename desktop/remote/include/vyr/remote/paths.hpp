#pragma once
// Where the desktop finds the receiver's files and the trust pin.
#include <filesystem>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/remote/remote_host.hpp"

namespace vyr::remote {

// The trust pin's place inside the resource folder.
inline constexpr std::string_view kTrustPinRelativePath = "resources/vyr-service/trust-v1.json";

struct RemoteTargetPaths {
  // config.json in the receiver state folder.
  std::filesystem::path config_path;
  // The trust pin the desktop reads.
  std::filesystem::path trust_pin_path;

  // The receiver's and the desktop's files beside config.json.
  std::filesystem::path readiness_path() const { return config_path.parent_path() / "readiness.json"; }
  std::filesystem::path handoff_warning_path() const {
    return config_path.parent_path() / "handoff-warning.json";
  }
};

// Tests only the trust pin's candidate in the resource folder (a regular
// file, links followed); when it is missing, a development build names the
// same path under its source tree (untested), a release build the candidate
// itself, so that reading the pin fails with its own sentence.
Result<RemoteTargetPaths, std::string> remote_target_paths(const RemoteHost& host);

// The fallback folder of this build, or empty when it has none.
std::filesystem::path development_trust_folder();

}  // namespace vyr::remote
