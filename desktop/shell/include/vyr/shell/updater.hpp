#pragma once
// The updater: reads the update service's latest-release document, downloads
// the package it names, checks the package's Ed25519 signature with the
// configured key, and only then unpacks it beside the installed package and
// swaps the two folders by rename. A package whose check fails is never
// unpacked, and the installed package stays as it was.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/shell/adapters.hpp"

namespace vyr::shell {

// The latest-release document, served at "/v1/latest.json" on the update
// service's host. One JSON object, at most kMaxLatestReleaseBytes, exactly
// these keys:
//   "version"    the release's version, a semantic version; it must equal the
//                package's Info.plist "CFBundleShortVersionString" exactly
//   "notes"      release notes, text or null (may be left out)
//   "pub_date"   publication time, text or null (may be left out)
//   "url"        an https address of the package: a gzip-compressed tar
//                archive holding one folder "Vyr" laid out as the installed one
//   "signature"  standard Base64 of the 64-byte Ed25519 signature over the
//                package file's bytes
struct LatestRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::vector<std::uint8_t> signature;
};

inline constexpr std::size_t kMaxLatestReleaseBytes = 64 * 1024;
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;

Result<LatestRelease, std::string> parse_latest_release(std::string_view bytes);

using UpdateKey = std::array<std::uint8_t, 32>;

// The configured key: one line of standard Base64 of the two-line public-key
// file, a comment line ("untrusted comment: ...") and a key line, itself
// Base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 public key.
Result<UpdateKey, std::string> parse_update_public_key(std::string_view line);

// True when `signature` is `key`'s Ed25519 signature over `data`.
bool signature_valid(const UpdateKey& key, std::span<const std::uint8_t> signature, std::string_view data);

// -1, 0 or 1 as `a` has lower, equal or higher precedence than `b` (build
// parts are ignored); nothing when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdaterSettings {
  std::string endpoint;    // "https://<host>/v1/latest.json"
  std::string public_key;  // as parse_update_public_key reads it
  std::string current_version;
  // The installed package folder ("Vyr", holding Contents/Info.plist), as
  // resolved at start-up.
  std::filesystem::path package_folder;
  // Trust only this CA file instead of the system's (the tests' fake service).
  std::optional<std::filesystem::path> ca_file;
};

class NetworkUpdater final : public Updater {
 public:
  explicit NetworkUpdater(UpdaterSettings settings);
  // Null when the service offers nothing newer than the running version,
  // else the update object (rid, currentVersion, version, date, body, rawJson).
  Result<json::Json, std::string> check(std::uint64_t timeout_ms) override;
  Status download_and_install(std::uint64_t rid) override;

 private:
  UpdaterSettings settings_;
  std::mutex mu_;  // guards the two below
  std::uint64_t next_rid_ = 1;
  std::map<std::uint64_t, LatestRelease> offered_;
};

// Installs a package whose bytes were already fetched: checks the signature,
// unpacks beside `package_folder`, checks the unpacked Info.plist reports
// `release.version`, and swaps the folders. Any failure leaves the installed
// package untouched.
Status install_package(const UpdaterSettings& settings, const LatestRelease& release, std::string_view package);

// The build's updater settings when the build enabled the updater; none
// otherwise (a private build has no update channel).
std::optional<UpdaterSettings> build_updater_settings(const std::string& endpoint, const std::string& public_key,
                                                      const std::string& current_version,
                                                      const std::filesystem::path& executable);

}  // namespace vyr::shell
