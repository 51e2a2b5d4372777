/*
 * Builds the one GeneratedConfig value that the shell reads, out of compile-time constants and
 * build settings, and supplies a strict version parser and a lookup for files shipped beside the
 * executable. build_generated_config sends its own version constant through that parser, so a
 * malformed version yields an error and no config at all. The two build settings have no fallback:
 * leaving either out stops the compile.
 */
#include "vyr/shell/generated_config.hpp"

#include <charconv>

#ifndef VYR_APP_IDENTIFIER
#error "VYR_APP_IDENTIFIER is a build setting"
#endif
#ifndef VYR_UPDATE_HOST
#error "VYR_UPDATE_HOST is a build setting"
#endif

namespace vyr::shell {
namespace {

// Must be text that parse_semantic_version accepts, or build_generated_config returns an error in
// place of a config.
constexpr std::string_view kVersion = "0.4.12";

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'";
// Pins the length, so an edit that adds or drops a character fails to compile until this number is
// updated too. An edit of equal length passes unnoticed.
static_assert(kContentSecurityPolicy.size() == 154);

// The Base64 form of the update-signature scheme's two-line public-key file.
// Only the public half lives here; the signing half is kept off the tree.
#ifdef VYR_UPDATER_PUBLIC_KEY
constexpr std::string_view kUpdaterPublicKey = VYR_UPDATER_PUBLIC_KEY;
#else
constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25pbmcga2V5IGZvciBWeXIgQTBCRTA5OEY1RDFDNDYzNQpSV1ExUmh4ZGp3bStvQTZoWmUyMjZOSUZhc0d5"
    "NkxlSUF5K0o5N0NlUWdNdU1FMlRhVytPbnV0Ngo=";
#endif
// Covers both branches above: a key supplied by the build must also be 152 characters long.
static_assert(kUpdaterPublicKey.size() == 152);

// Accepts "0" and "10" but refuses "", "01" and "+1". The digit scan alone would let
// 18446744073709551616 through; from_chars reports that overflow in ec.
bool read_number(std::string_view part, std::uint64_t& out) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  return ec == std::errc() && end == part.data() + part.size();
}

// Checks dot-separated identifiers one by one; "a..b" and "a." both produce an empty one and fail.
// With numeric_rule set, "rc.01" is refused for its leading zero, while "rc.1" and "rc.0a" pass.
// The build part is checked without that rule, so "+001" is fine.
bool identifiers_ok(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alnum && c != '-') return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  std::string_view rest = text;
  // The build part comes off first because it may itself hold a dash: in "1.0.0+a-b", looking for
  // the dash first would take "b" as a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!identifiers_ok(v.build, false)) return err("the build part of \"" + std::string(text) + "\" is not valid");
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!identifiers_ok(v.pre_release, true)) {
      return err("the pre-release part of \"" + std::string(text) + "\" is not valid");
    }
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return err("\"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    if (!read_number(rest.substr(0, dot), *parts[i])) {
      return err("\"" + std::string(text) + "\" is not MAJOR.MINOR.PATCH");
    }
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string update_host() { return VYR_UPDATE_HOST; }

// Gives nullopt for an unknown executable, a missing file and a file system error alike; the
// error_code overload keeps the check from throwing. `relative` must not be absolute, since
// operator/ would then drop the executable's folder.
std::optional<std::filesystem::path> packaged_file(const std::optional<std::filesystem::path>& executable,
                                                   const std::string& relative) {
  if (!executable) return std::nullopt;
  auto file = executable->parent_path() / relative;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

Result<GeneratedConfig, std::string> build_generated_config() {
  GeneratedConfig c;
  c.product_name = "Vyr";
  c.version = std::string(kVersion);
  auto semantic = parse_semantic_version(kVersion);
  if (!semantic) return err("the package version " + semantic.error());
  c.semantic_version = std::move(*semantic);
  c.identifier = VYR_APP_IDENTIFIER;
  c.description = "Recovery assurance for local workstations";
  c.authors = "VYR";
  c.package_name = "vyr-desktop";
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  // The largest of the PNGs a tray and a window manager take as they are.
  c.default_window_icon = "icons/128x128.png";
  c.companions = {"binaries/kopia", "binaries/vyr-target"};
  // Must keep at least one entry: product_adapters takes front() without checking.
  c.updater_endpoints = {"https://" + update_host() + "/v1/latest.json"};
  c.updater_public_key = std::string(kUpdaterPublicKey);
  c.assets = kEmbeddedAssets;
  c.asset_count = kEmbeddedAssetCount;
  // serve_plugin_call compares these names exactly and refuses a name that is absent. Being listed
  // is not enough for a command to work; it also needs its own branch there.
  c.page_grant = {
      "plugin:app|version",          "plugin:app|name",
      "plugin:opener|open_url",      "plugin:opener|reveal_item_in_dir",
      "plugin:dialog|open",          "plugin:updater|check",
      "plugin:updater|download",     "plugin:updater|install",
      "plugin:updater|download_and_install", "plugin:process|exit",
      "plugin:process|restart",
  };
  return c;
}

}  // namespace vyr::shell
