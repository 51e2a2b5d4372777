#include "vyr/agent_writer/manifest_writer.hpp"

#include <cctype>
#include <cstdio>
#include <utility>

#include "vyr/common/hex.hpp"

namespace vyr::agent_writer {
namespace {

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string id_text(const Bytes32& id, JsonFault fault) {
  std::string t = hex::encode(id);
  if (fault == JsonFault::UppercaseContentId) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string out(1, '"');
  out.append(t).push_back('"');
  return out;
}

// Members as (name, JSON value) pairs, joined in order.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string object(Members members, JsonFault fault, bool top) {
  if (top && fault == JsonFault::ReorderedMembers) std::swap(members[0], members[1]);
  if (top && fault == JsonFault::DuplicateKey) members.insert(members.begin() + 2, members[1]);
  const std::string colon = fault == JsonFault::SpaceAfterColon ? ": " : ":";
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out.append(1, '"').append(members[i].first).append(1, '"').append(colon).append(members[i].second);
  }
  return out + "}";
}

std::string array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  return out + "]";
}

Members header(const std::string& schema, const std::string& snapshot_id, const std::string& source_id,
               const std::string& created_at, const std::string& profile) {
  return {{"schema", quote(schema)},
          {"snapshotId", quote(snapshot_id)},
          {"sourceId", quote(source_id)},
          {"createdAt", quote(created_at)},
          {"chunkingProfile", quote(profile)}};
}

std::string finish(std::string text, JsonFault fault) {
  if (fault == JsonFault::TrailingNewline) text += "\n";
  return text;
}

}  // namespace

std::string manifest_json(const ManifestRecord& m, JsonFault fault) {
  std::vector<std::string> entries;
  entries.reserve(m.entries.size());
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const EntryRecord& e = m.entries[i];
    std::vector<std::string> chunks;
    for (const ChunkRef& c : e.chunks) {
      chunks.push_back(object({{"contentId", id_text(c.id, fault)}, {"plaintextLength", std::to_string(c.length)}},
                              fault, false));
    }
    std::string path = quote(e.path);
    if (i == 0 && fault == JsonFault::EscapedPathCharacter && !e.path.empty()) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(e.path[0]));
      path.assign(1, '"').append(escaped).append(quote(e.path.substr(1)).substr(1));
    }
    Members members = {{"relativePath", path},
                       {"kind", e.directory ? "\"directory\"" : "\"file\""},
                       {"plaintextLength", std::to_string(e.length)},
                       {"modifiedUnixNanos", std::to_string(e.modified_unix_nanos)},
                       {"unixMode", e.mode ? std::to_string(*e.mode) : "null"},
                       {"chunks", array(chunks)}};
    if (fault == JsonFault::OmittedUnixMode) members.erase(members.begin() + 4);
    entries.push_back(object(std::move(members), fault, false));
  }
  Members members = header(m.schema, m.snapshot_id, m.source_id, m.created_at, m.chunking_profile);
  members.emplace_back("entries", array(entries));
  return finish(object(std::move(members), fault, true), fault);
}

std::string index_json(const IndexRecord& x, JsonFault fault) {
  std::vector<std::string> ids;
  ids.reserve(x.segment_ids.size());
  for (const Bytes32& id : x.segment_ids) ids.push_back(id_text(id, fault));
  Members members = header(x.schema, x.snapshot_id, x.source_id, x.created_at, x.chunking_profile);
  members.emplace_back("totalEntries", std::to_string(x.total_entries));
  members.emplace_back("totalCanonicalLength", std::to_string(x.total_canonical_length));
  members.emplace_back("canonicalSha256", quote(x.canonical_sha256));
  members.emplace_back("segmentIds", array(ids));
  return finish(object(std::move(members), fault, true), fault);
}

}  // namespace vyr::agent_writer
