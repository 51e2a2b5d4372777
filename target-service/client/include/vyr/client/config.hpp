#pragma once
// The receiver's enrolment facts, config.json in the receiver state folder:
// its record, reader, rules and atomic private writer, and the rule for the
// relay service's HTTPS origins.
#include <filesystem>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::client {

using state::TargetError;

// The members in file order.
struct TargetConfig {
  std::string schema;                      // "vyr.target-config.v1"
  std::string device_id;                   // "dev_", 24 to 96 bytes
  std::string tenant_id;                   // not empty
  std::string repository_id;               // not empty
  std::string signing_public_key;          // base64url Ed25519 key (not checked)
  std::string encryption_public_key;       // base64url X25519 key (not checked)
  std::string api_origin;                  // a valid HTTPS origin
  std::string connect_origin;              // a valid HTTPS origin
  std::string service_key_id;              // the trust pin's key identifier at enrolment
  std::filesystem::path repository_path;   // absolute; existence not tested
  std::string enrolled_at;                 // RFC 3339 (not checked)

  // Every rule above; "VYR target configuration is invalid" (Configuration).
  Result<void, TargetError> validate() const;
};

namespace config {

// A text that parses as a URL with scheme "https", a host, no user name or
// password, no query or fragment, and a path that is empty or "/" (as the URL
// Standard reads it: "\", "/." and percent-encoded dots count as "/").
bool valid_https_origin(std::string_view text);

// Reads and checks config.json: a regular private file (no link, no bit for
// group or others), at most 32,768 bytes, exactly the eleven members as
// strings, each once, then `validate`. The file is opened once without
// following links and that descriptor is checked and read.
Result<TargetConfig, TargetError> load(const std::filesystem::path& path);

// The same checks on the file's bytes: the member set, then `validate`.
Result<TargetConfig, TargetError> read(std::string_view text);

// Validates, creates the parent folder (mode 0700, also when it existed with
// wider bits) and writes the file form with mode 0600 through a temporary
// file of this writer's own, forced to disk and renamed into place; the
// temporary file is removed after a failure. Invalid records write nothing.
Result<void, TargetError> save_atomic(const std::filesystem::path& path, const TargetConfig& config);

// The file form: two-space indented JSON, members in order, one final line
// feed. None when a member is not valid UTF-8.
Result<std::string, TargetError> serialize(const TargetConfig& config);

}  // namespace config
}  // namespace vyr::client
