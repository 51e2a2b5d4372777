#include "vyr/state/evidence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "vyr/common/file_lock.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/time.hpp"
#include "vyr/state/state_directory.hpp"
#include "vyr/repository/target_commit.hpp"

namespace vyr::state {
namespace {

using vyr::json::Json;

constexpr const char* kInvalid = "VYR target verification evidence is invalid";
constexpr const char* kBinding = "VYR target verification evidence binding is invalid";
constexpr const char* kMalformed = "VYR target verification evidence is malformed";
constexpr const char* kUnsafe = "VYR target verification evidence permissions are unsafe";
constexpr const char* kTooLarge = "VYR target verification evidence is too large";
constexpr const char* kPathInvalid = "VYR target verification evidence path is invalid";
constexpr const char* kSerialize = "VYR could not serialize target verification evidence";

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

bool is_prefixed_token(std::string_view text, std::string_view prefix, std::size_t min,
                       std::size_t max) {
  if (text.size() < min || text.size() > max || text.substr(0, prefix.size()) != prefix) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), is_token_char);
}

}  // namespace

bool is_evidence_repository_id(std::string_view text) { return is_prefixed_token(text, "repo_", 10, 96); }

namespace {

TargetError storage_error(int e) { return TargetError::storage(vyr::files::system_error_text(e)); }

Result<AgentVerificationEvidence, TargetError> record_from_json(const Json& v) {
  auto malformed = [] { return err(TargetError::configuration(kMalformed)); };
  if (!v.is_object()) return malformed();
  AgentVerificationEvidence r;
  const std::array<std::pair<const char*, std::string*>, 7> texts = {{
      {"schema", &r.schema},
      {"agentDeviceId", &r.agent_device_id},
      {"repositoryId", &r.repository_id},
      {"commitId", &r.commit_id},
      {"verifiedAt", &r.verified_at},
      {"protectionStatus", &r.protection_status},
      {"ackStatus", &r.ack_status},
  }};
  for (const auto& [key, out] : texts) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return malformed();
    *out = it->get_ref<const std::string&>();
  }
  const std::array<std::pair<const char*, std::uint64_t*>, 5> counts = {{
      {"filesVerified", &r.files_verified},
      {"directoriesVerified", &r.directories_verified},
      {"chunksVerified", &r.chunks_verified},
      {"plaintextBytesVerified", &r.plaintext_bytes_verified},
      {"errors", &r.errors},
  }};
  for (const auto& [key, out] : counts) {
    auto it = v.find(key);
    if (it == v.end() || !vyr::json::is_unsigned(*it)) return malformed();
    *out = it->get<std::uint64_t>();
  }
  return r;
}

// Only a name that does not exist is an empty store: any other failure to
// read must stop a save, or the save would drop every earlier record.
Result<std::vector<AgentVerificationEvidence>, TargetError> load_unlocked(
    const std::filesystem::path& path) {
  auto bytes = vyr::files::read_private_bounded(path, kMaxEvidenceBytes);
  if (!bytes) {
    const auto& e = bytes.error();
    switch (e.kind) {
      case vyr::files::ReadRefusal::missing:
        return std::vector<AgentVerificationEvidence>{};
      case vyr::files::ReadRefusal::not_regular:
      case vyr::files::ReadRefusal::symlink:
      case vyr::files::ReadRefusal::not_private:
        return err(TargetError::configuration(kUnsafe));
      case vyr::files::ReadRefusal::too_large:
        return err(TargetError::configuration(kTooLarge));
      case vyr::files::ReadRefusal::io:
        break;
    }
    return err(TargetError::storage(e.system_message));
  }
  return evidence::parse_store(*bytes);
}

}  // namespace

Result<void, TargetError> AgentVerificationEvidence::validate() const {
  auto invalid = [] { return err(TargetError::configuration(kInvalid)); };
  if (schema != kEvidenceSchema) return invalid();
  if (!is_prefixed_token(agent_device_id, "dev_", 24, 96)) return invalid();
  if (!is_evidence_repository_id(repository_id)) return invalid();
  if (!repository::is_commit_id(commit_id)) return invalid();
  if (!vyr::time::parse_rfc3339(verified_at)) return invalid();
  if (errors != 0) return invalid();
  if (protection_status != (files_verified == 0 ? "empty" : "protected")) return invalid();
  if (ack_status != "pending" && ack_status != "acknowledged") return invalid();
  return {};
}

Result<AgentVerificationEvidence, TargetError> AgentVerificationEvidence::verified(
    std::string_view agent_device_id, std::string_view repository_id,
    std::string_view commit_id, std::string_view verified_at,
    const repository::SnapshotVerification& verification, std::string_view ack_status) {
  if (commit_id != verification.commit_id) return err(TargetError::configuration(kBinding));
  AgentVerificationEvidence r;
  r.schema = kEvidenceSchema;
  r.agent_device_id = agent_device_id;
  r.repository_id = repository_id;
  r.commit_id = commit_id;
  r.verified_at = verified_at;
  r.files_verified = verification.files;
  r.directories_verified = verification.directories;
  r.chunks_verified = verification.chunks;
  r.plaintext_bytes_verified = verification.bytes;
  r.errors = verification.errors;
  r.protection_status = verification.files != 0 ? "protected" : "empty";
  r.ack_status = ack_status;
  auto valid = r.validate();
  if (!valid) return err(std::move(valid).error());
  return r;
}

Json AgentVerificationEvidence::to_json() const {
  Json v = Json::object();
  v["schema"] = schema;
  v["agentDeviceId"] = agent_device_id;
  v["repositoryId"] = repository_id;
  v["commitId"] = commit_id;
  v["verifiedAt"] = verified_at;
  v["filesVerified"] = files_verified;
  v["directoriesVerified"] = directories_verified;
  v["chunksVerified"] = chunks_verified;
  v["plaintextBytesVerified"] = plaintext_bytes_verified;
  v["errors"] = errors;
  v["protectionStatus"] = protection_status;
  v["ackStatus"] = ack_status;
  return v;
}

namespace evidence {

Result<std::filesystem::path, TargetError> default_path() {
  auto dir = config::default_state_directory();
  if (!dir) return err(std::move(dir).error());
  return *dir / "verification-evidence.json";
}

Result<std::vector<AgentVerificationEvidence>, TargetError> parse_store(std::string_view bytes) {
  auto malformed = [] { return err(TargetError::configuration(kMalformed)); };
  auto parsed = vyr::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return malformed();
  const Json& doc = *parsed;
  auto schema = doc.find("schema");
  auto records = doc.find("records");
  if (schema == doc.end() || !schema->is_string()) return malformed();
  if (records == doc.end() || !records->is_array()) return malformed();

  std::vector<AgentVerificationEvidence> out;
  out.reserve(std::min(records->size(), kMaxEvidenceRecords));
  for (const Json& item : *records) {
    auto record = record_from_json(item);
    if (!record) return err(std::move(record).error());
    out.push_back(std::move(*record));
  }
  if (schema->get_ref<const std::string&>() != kEvidenceStoreSchema ||
      out.size() > kMaxEvidenceRecords) {
    return err(TargetError::configuration(kInvalid));
  }
  for (const auto& r : out) {
    auto valid = r.validate();
    if (!valid) return err(std::move(valid).error());
  }
  return out;
}

Result<std::vector<AgentVerificationEvidence>, TargetError> load(
    const std::filesystem::path& path) {
  return load_unlocked(path);
}

Result<void, TargetError> save_latest(const std::filesystem::path& path,
                                      const AgentVerificationEvidence& record) {
  auto valid = record.validate();
  if (!valid) return err(std::move(valid).error());

  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || path.filename().empty()) {
    return err(TargetError::configuration(kPathInvalid));
  }
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return err(TargetError::storage(ec.message()));
  if (::chmod(parent.c_str(), 0700) != 0) return err(storage_error(errno));

  // Desktop and receiver may save at the same moment; without the lock the
  // later rename would drop the other's new record.
  auto lock = vyr::files::FileLock::acquire(parent / ("." + path.filename().string() + ".lock"));
  if (!lock) return err(storage_error(lock.error()));

  auto loaded = load_unlocked(path);
  if (!loaded) return err(std::move(loaded).error());
  std::vector<AgentVerificationEvidence> records = std::move(*loaded);

  const bool acknowledged = record.ack_status == "acknowledged";
  std::erase_if(records, [&](const AgentVerificationEvidence& r) {
    return r.agent_device_id == record.agent_device_id &&
           (acknowledged || r.ack_status == "pending");
  });
  records.push_back(record);
  std::stable_sort(records.begin(), records.end(),
                   [](const AgentVerificationEvidence& a, const AgentVerificationEvidence& b) {
                     return a.verified_at < b.verified_at;
                   });
  if (records.size() > kMaxEvidenceRecords) {
    records.erase(records.begin(),
                  records.begin() + static_cast<std::ptrdiff_t>(records.size() - kMaxEvidenceRecords));
  }

  std::string text;
  try {
    Json store = Json::object();
    store["schema"] = std::string(kEvidenceStoreSchema);
    store["records"] = Json::array();
    for (const auto& r : records) store["records"].push_back(r.to_json());
    text = vyr::json::to_file_form(store);
  } catch (const std::exception&) {
    return err(TargetError::encoding(kSerialize));
  }
  text.push_back('\n');
  if (text.size() > kMaxEvidenceBytes) return err(TargetError::configuration(kTooLarge));

  vyr::files::WriteOptions options;
  options.durable = true;
  auto written = vyr::files::write_private_atomic(path, text, options);
  if (!written) return err(TargetError::storage(written.error().system_message));
  return {};
}

}  // namespace evidence
}  // namespace vyr::state
