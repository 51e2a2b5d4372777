#pragma once
// The shell's configuration, compiled into the program: package information,
// the one window, the page's security policy, icons, companion executables,
// the updater's settings, the embedded page and the page's plug-in grant.
// Nothing here is read from disk or changes while the program runs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"

namespace vyr::shell {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

// Strict "MAJOR.MINOR.PATCH[-PRE][+BUILD]" without leading zeros.
Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct WindowSettings {
  std::string label = "main";
  std::string content = "index.html";
  std::string title = "VYR \u2014 Recovery assurance";
  unsigned width = 1180;
  unsigned height = 780;
  unsigned min_width = 980;
  unsigned min_height = 680;
  bool centered = true;
  bool visible = true;
  bool resizable = true;
  bool file_drop = true;
};

// One embedded page file, Brotli-compressed.
struct AssetEntry {
  const char* path;  // "/index.html", "/assets/..."
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t decoded_size;
};

// The embedded table, written at build time by embed_assets.
extern const AssetEntry kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

struct GeneratedConfig {
  std::string product_name;
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string description;
  std::string authors;
  std::string package_name;
  WindowSettings window;
  std::string content_security_policy;
  std::vector<std::string> icons;
  std::vector<std::string> companions;
  std::vector<std::string> updater_endpoints;
  std::string updater_public_key;
  const AssetEntry* assets = nullptr;
  std::size_t asset_count = 0;
  // The plug-in calls the page may make ("plugin:dialog|open", ...).
  std::vector<std::string> page_grant;
  // The default window icon, when one of the icons is an image the host can load.
  std::optional<std::string> default_window_icon;
};

// A file the package carries beside the programs, `relative` to the
// executable's folder; none when it is not there.
std::optional<std::filesystem::path> packaged_file(const std::optional<std::filesystem::path>& executable,
                                                   const std::string& relative);

// Builds the configuration; fails when a compiled-in value does not hold
// (the version must parse as a semantic version).
Result<GeneratedConfig, std::string> build_generated_config();

// The host of the update service (a build setting).
std::string update_host();

}  // namespace vyr::shell
