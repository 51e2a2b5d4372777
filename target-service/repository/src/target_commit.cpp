#include "vyr/repository/target_commit.hpp"

#include <array>
#include <exception>

#include "vyr/common/json.hpp"
#include "vyr/common/time.hpp"

namespace vyr::repository {
namespace {

using vyr::json::Json;

constexpr std::array<const char*, 6> kMembers = {
    "schema", "commitId", "manifestId", "manifestSha256", "objectIds", "committedAt"};

bool is_known_member(const std::string& key) {
  for (const char* m : kMembers) {
    if (key == m) return true;
  }
  return false;
}

}  // namespace

bool is_commit_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 80) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void, RemoteRepositoryError> validate_commit(const TargetCommit& commit) {
  if (commit.schema != kTargetCommitSchema) return err(RemoteRepositoryError::invalid_commit());
  if (!vyr::time::parse_rfc3339(commit.committed_at)) {
    return err(RemoteRepositoryError::invalid_commit());
  }
  if (commit.object_ids.size() > kMaxCommitObjects) {
    return err(RemoteRepositoryError::invalid_commit());
  }
  if (!is_commit_id(commit.commit_id)) return err(RemoteRepositoryError::invalid_identifier());
  if (!is_lower_hex64(commit.manifest_id) || !is_lower_hex64(commit.manifest_sha256)) {
    return err(RemoteRepositoryError::invalid_identifier());
  }
  bool has_manifest = false;
  for (std::size_t i = 0; i < commit.object_ids.size(); ++i) {
    // std::string compares bytes as unsigned char, a proper prefix first.
    if (i > 0 && !(commit.object_ids[i - 1] < commit.object_ids[i])) {
      return err(RemoteRepositoryError::invalid_commit());
    }
    if (commit.object_ids[i] == commit.manifest_id) has_manifest = true;
  }
  if (!has_manifest) return err(RemoteRepositoryError::invalid_commit());
  return {};
}

Result<TargetCommit, RemoteRepositoryError> parse_commit(std::string_view bytes) {
  auto parsed = vyr::json::parse_strict(bytes);
  if (!parsed) return err(RemoteRepositoryError::invalid_metadata());
  const Json& doc = *parsed;
  if (!doc.is_object() || doc.size() != kMembers.size()) {
    return err(RemoteRepositoryError::invalid_metadata());
  }
  for (const auto& [key, value] : doc.items()) {
    if (!is_known_member(key)) return err(RemoteRepositoryError::invalid_metadata());
  }
  TargetCommit commit;
  std::string* texts[] = {&commit.schema, &commit.commit_id, &commit.manifest_id,
                          &commit.manifest_sha256, nullptr, &commit.committed_at};
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const Json& v = doc.at(kMembers[i]);
    if (texts[i] == nullptr) continue;
    if (!v.is_string()) return err(RemoteRepositoryError::invalid_metadata());
    *texts[i] = v.get_ref<const std::string&>();
  }
  const Json& ids = doc.at("objectIds");
  if (!ids.is_array()) return err(RemoteRepositoryError::invalid_metadata());
  commit.object_ids.reserve(ids.size());
  for (const Json& id : ids) {
    if (!id.is_string()) return err(RemoteRepositoryError::invalid_metadata());
    commit.object_ids.push_back(id.get_ref<const std::string&>());
  }
  return commit;
}

Result<std::string, RemoteRepositoryError> serialize_commit(const TargetCommit& commit) {
  try {
    Json doc = Json::object();
    doc["schema"] = commit.schema;
    doc["commitId"] = commit.commit_id;
    doc["manifestId"] = commit.manifest_id;
    doc["manifestSha256"] = commit.manifest_sha256;
    doc["objectIds"] = commit.object_ids;
    doc["committedAt"] = commit.committed_at;
    return vyr::json::to_compact(doc);
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return err(RemoteRepositoryError::invalid_metadata());
  }
}

}  // namespace vyr::repository
