/*
 * Parses, checks and writes commit records as JSON. parse_commit keeps the identifiers as text and
 * leaves the rules to validate_commit, while parse_commit_objects turns them into binary ids as
 * the items go by and applies the same rules itself. commit_objects makes that binary form from a
 * record already in memory, without validating it. Lookups bisect the ids, so both makers must
 * hand them over sorted.
 */
#include "vyr/repository/target_commit.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "vyr/common/hex.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/time.hpp"

namespace vyr::repository {
namespace {

using vyr::json::Json;

}  // namespace

// The views point into `object_ids` and `manifest_id`, so both must outlive the result unchanged.
// std::unique drops only neighbouring repeats, hence the sort before it: {b, a, b} with manifest a
// gives {a, b}.
std::vector<std::string_view> distinct_object_ids(const std::vector<std::string>& object_ids,
                                                  std::string_view manifest_id) {
  std::vector<std::string_view> ids;
  ids.reserve(object_ids.size() + 1);
  ids.assign(object_ids.begin(), object_ids.end());
  ids.push_back(manifest_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The text becomes a file name below the commits folder, so neither a dot nor a slash may pass.
// The bounds are inclusive and count bytes.
bool is_commit_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 80) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_hex64(std::string_view text) { return hex::is_lower(text, 64); }

// The order of the tests decides which error a commit with several faults gets.
// parse_commit_objects repeats both rules and order, so a change here belongs there too.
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
  // Strictly ascending order rules out duplicates as well: of two equal neighbours neither is
  // less, so the pair is refused. The items are not tested for being 64 hexadecimal digits.
  for (std::size_t i = 0; i < commit.object_ids.size(); ++i) {
    // std::string compares bytes as unsigned char, a proper prefix first.
    if (i > 0 && !(commit.object_ids[i - 1] < commit.object_ids[i])) {
      return err(RemoteRepositoryError::invalid_commit());
    }
    if (commit.object_ids[i] == commit.manifest_id) has_manifest = true;
  }
  // An empty list ends here too, since the manifest must itself be listed.
  if (!has_manifest) return err(RemoteRepositoryError::invalid_commit());
  return {};
}

// Checks the record's shape only; a caller that needs the values to hold runs validate_commit on
// the result. What `fault` receives is dropped, so each failure here gives the same error.
Result<TargetCommit, RemoteRepositoryError> parse_commit(std::string_view bytes) {
  auto parsed = vyr::json::parse_strict(bytes);
  if (!parsed) return err(RemoteRepositoryError::invalid_metadata());
  auto r = json::Record::open(*parsed, "commit",
                              {"schema", "commitId", "manifestId", "manifestSha256", "objectIds", "committedAt"});
  if (!r) return err(RemoteRepositoryError::invalid_metadata());
  TargetCommit commit;
  std::string fault;
  if (!(json::take(r->text("schema"), commit.schema, fault) &&
        json::take(r->text("commitId"), commit.commit_id, fault) &&
        json::take(r->text("manifestId"), commit.manifest_id, fault) &&
        json::take(r->text("manifestSha256"), commit.manifest_sha256, fault) &&
        json::take(r->text_list("objectIds", false), commit.object_ids, fault) &&
        json::take(r->text("committedAt"), commit.committed_at, fault))) {
    return err(RemoteRepositoryError::invalid_metadata());
  }
  return commit;
}

std::optional<std::size_t> CommitObjects::find(const ContentId& id) const {
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  // lower_bound gives the first id not less than the one sought, which may be a greater neighbour,
  // so equality is still tested.
  if (it == ids.end() || *it != id) return std::nullopt;
  return static_cast<std::size_t>(it - ids.begin());
}

CommitObjects commit_objects(const TargetCommit& commit) {
  CommitObjects out;
  out.record = commit;
  // The texts are dropped from the copy because `ids` stands for them.
  out.record.object_ids.clear();
  for (const std::string& text : commit.object_ids) {
    // Only a lowercase text names an object.
    if (!is_lower_hex64(text)) {
      out.other_text = true;
    } else if (auto id = ContentId::parse(text)) {
      out.ids.push_back(*id);
    }
  }
  // The commit may not have been validated, so order and uniqueness are made here rather than
  // assumed.
  std::sort(out.ids.begin(), out.ids.end());
  out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  return out;
}

Result<CommitObjects, RemoteRepositoryError> parse_commit_objects(std::string_view bytes) {
  CommitObjects out;
  // What validate_commit asks of the list, noted as the items go by and
  // answered after the record's shape, as parse_commit answers first.
  bool texts = true;
  bool ascending = true;
  std::size_t listed = 0;
  std::string previous;
  auto parsed = vyr::json::parse_strict_streaming(
      bytes, "objectIds", [&](std::size_t count) { out.ids.reserve(count); },
      [&](Json& item) {
        // A wrong item is only noted, as the callback returns nothing; the error follows once
        // parsing ends.
        if (!item.is_string()) {
          texts = false;
          return;
        }
        std::string& text = item.get_ref<std::string&>();
        // std::string compares bytes as unsigned char, a proper prefix first.
        if (listed > 0 && !(previous < text)) ascending = false;
        // Counts texts that name no object as well, so the limit covers the same items as in
        // validate_commit.
        ++listed;
        if (is_lower_hex64(text)) {
          // Lowercase hexadecimal texts sort as the values they spell.
          if (auto id = ContentId::parse(text)) out.ids.push_back(*id);
        } else {
          out.other_text = true;
        }
        // Moving empties the item's text, so this comes after the comparison and the parse that
        // read it.
        previous = std::move(text);
      });
  if (!parsed || !texts) return err(RemoteRepositoryError::invalid_metadata());
  auto r = json::Record::open(*parsed, "commit",
                              {"schema", "commitId", "manifestId", "manifestSha256", "objectIds", "committedAt"});
  if (!r) return err(RemoteRepositoryError::invalid_metadata());
  TargetCommit& commit = out.record;
  std::string fault;
  // For objectIds only the array itself is asked for; its items have already gone through the
  // callback.
  if (!(json::take(r->text("schema"), commit.schema, fault) &&
        json::take(r->text("commitId"), commit.commit_id, fault) &&
        json::take(r->text("manifestId"), commit.manifest_id, fault) &&
        json::take(r->text("manifestSha256"), commit.manifest_sha256, fault) && r->array("objectIds") &&
        json::take(r->text("committedAt"), commit.committed_at, fault))) {
    return err(RemoteRepositoryError::invalid_metadata());
  }
  // validate_commit's rules in its order, the list's last.
  if (commit.schema != kTargetCommitSchema) return err(RemoteRepositoryError::invalid_commit());
  if (!vyr::time::parse_rfc3339(commit.committed_at)) return err(RemoteRepositoryError::invalid_commit());
  if (listed > kMaxCommitObjects) return err(RemoteRepositoryError::invalid_commit());
  if (!is_commit_id(commit.commit_id)) return err(RemoteRepositoryError::invalid_identifier());
  if (!is_lower_hex64(commit.manifest_id) || !is_lower_hex64(commit.manifest_sha256)) {
    return err(RemoteRepositoryError::invalid_identifier());
  }
  auto manifest = ContentId::parse(commit.manifest_id);
  if (!ascending || !manifest || !out.lists(*manifest)) return err(RemoteRepositoryError::invalid_commit());
  return out;
}

// Writes the commit as given, without applying validate_commit's rules.
Result<std::string, RemoteRepositoryError> serialize_commit(const TargetCommit& commit) {
  try {
    // The compact form of the whole record, written member by member: the
    // list as a tree would take some 130 bytes an identifier.
    Json head = Json::object();
    head["schema"] = commit.schema;
    head["commitId"] = commit.commit_id;
    head["manifestId"] = commit.manifest_id;
    head["manifestSha256"] = commit.manifest_sha256;
    std::string text = vyr::json::to_compact(head);
    // Leaves the object open so that the list and the time can be appended as further members.
    text.pop_back();  // the closing brace
    // An identifier takes 64 digits, two quotes and a comma, 67 bytes; at 68 each, 1,000 of them
    // reserve 68,000 bytes plus 64 for the rest, which avoids repeated regrowth.
    text.reserve(text.size() + 68 * commit.object_ids.size() + 64);
    text += ",\"objectIds\":[";
    for (std::size_t i = 0; i < commit.object_ids.size(); ++i) {
      if (i > 0) text += ',';
      // Going through the JSON writer quotes and escapes the text, whatever it holds.
      text += vyr::json::to_compact(Json(commit.object_ids[i]));
    }
    text += "],\"committedAt\":";
    text += vyr::json::to_compact(Json(commit.committed_at));
    text += '}';
    return text;
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return err(RemoteRepositoryError::invalid_metadata());
  }
}

}  // namespace vyr::repository
