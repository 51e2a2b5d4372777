#include "vyr/client/config.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "vyr/client/constants.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/url.hpp"

namespace vyr::client {
namespace {

constexpr const char* kInvalid = "VYR target configuration is invalid";
constexpr const char* kMalformed = "VYR target configuration is malformed";

constexpr std::array<std::string_view, 11> kMembers = {
    "schema",         "deviceId",      "tenantId",     "repositoryId",   "signingPublicKey", "encryptionPublicKey",
    "apiOrigin",      "connectOrigin", "serviceKeyId", "repositoryPath", "enrolledAt",
};

std::array<std::string*, 11> text_members(TargetConfig& c, std::string& path) {
  return {&c.schema,     &c.device_id,      &c.tenant_id,      &c.repository_id, &c.signing_public_key,
          &c.encryption_public_key, &c.api_origin, &c.connect_origin, &c.service_key_id, &path,
          &c.enrolled_at};
}

Result<TargetConfig, TargetError> parse(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object() || parsed->size() != kMembers.size()) {
    return err(TargetError::configuration(kMalformed));
  }
  TargetConfig config;
  std::string path;
  auto fields = text_members(config, path);
  // The strict reader has refused repeated keys; eleven distinct keys that
  // are all known are then exactly the member set.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    auto it = parsed->find(std::string(kMembers[i]));
    if (it == parsed->end() || !it->is_string()) return err(TargetError::configuration(kMalformed));
    *fields[i] = it->get<std::string>();
  }
  config.repository_path = path;
  return config;
}

}  // namespace

Result<void, TargetError> TargetConfig::validate() const {
  const bool ok = schema == kTargetConfigSchema && device_id.rfind("dev_", 0) == 0 &&
                  device_id.size() >= kMinDeviceIdBytes && device_id.size() <= kMaxDeviceIdBytes &&
                  !tenant_id.empty() && !repository_id.empty() && config::valid_https_origin(api_origin) &&
                  config::valid_https_origin(connect_origin) && repository_path.is_absolute();
  if (!ok) return err(TargetError::configuration(kInvalid));
  return {};
}

namespace config {

bool valid_https_origin(std::string_view text) {
  auto url = url::parse_absolute_url(text);
  return url && url->scheme == "https" && !url->host.empty() && url->username.empty() && url->password.empty() &&
         !url->has_query && !url->has_fragment && (url->path.empty() || url->path == "/");
}

Result<TargetConfig, TargetError> load(const std::filesystem::path& path) {
  auto bytes = files::read_private_bounded(path, kMaxConfigBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case files::ReadRefusal::symlink:
      case files::ReadRefusal::not_regular:
      case files::ReadRefusal::not_private:
        return err(TargetError::configuration("VYR target state permissions are unsafe"));
      case files::ReadRefusal::too_large:
        return err(TargetError::configuration("VYR target configuration is too large"));
      case files::ReadRefusal::missing:
      case files::ReadRefusal::io:
        break;
    }
    return err(TargetError::storage(bytes.error().system_message));
  }
  return read(*bytes);
}

Result<TargetConfig, TargetError> read(std::string_view text) {
  auto config = parse(text);
  if (!config) return config;
  if (auto valid = config->validate(); !valid) return err(std::move(valid).error());
  return config;
}

Result<std::string, TargetError> serialize(const TargetConfig& config) {
  TargetConfig copy = config;
  std::string path = config.repository_path.string();
  json::Json out = json::Json::object();
  auto fields = text_members(copy, path);
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (!text::is_valid_utf8(*fields[i])) {
      return err(TargetError::encoding("VYR could not serialize target configuration"));
    }
    out[std::string(kMembers[i])] = *fields[i];
  }
  return json::to_file_form(out) + "\n";
}

Result<void, TargetError> save_atomic(const std::filesystem::path& path, const TargetConfig& config) {
  if (auto valid = config.validate(); !valid) return err(std::move(valid).error());
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return err(TargetError::configuration("VYR target configuration path is invalid"));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return err(TargetError::storage(ec.message()));
  if (::chmod(parent.c_str(), 0700) != 0) return err(TargetError::storage(files::system_error_text(errno)));

  auto text = serialize(config);
  if (!text) return err(std::move(text).error());
  // A temporary name of this writer's own, removed after a failure, the file
  // and the folder forced to disk: two saves at once cannot rename each
  // other's unfinished file into place.
  files::WriteOptions options;
  options.durable = true;
  if (auto written = files::write_private_atomic(path, *text, options); !written) {
    return err(TargetError::storage(written.error().system_message));
  }
  return {};
}

}  // namespace config
}  // namespace vyr::client
