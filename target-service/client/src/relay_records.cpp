// Readers of the relay's receive records, and the receipt this target signs.
#include "vyr/client/relay_records.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "vyr/common/hex.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/sha256.hpp"

namespace vyr::client {
namespace {

using json::Json;
using json::Record;
using json::take;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The keys a commit value is read by; any other is skipped (the relay may
// add its own), and so is whatever it holds.
constexpr std::array<std::string_view, 15> kRelayCommitKeys = {
    "id",        "repositoryId", "agentDeviceId",  "targetDeviceId", "manifestId",
    "manifestSha256", "objectIds", "inventoryId", "objectCount",    "objectIdsSha256",
    "inventoryPages", "createdAt", "committedAt", "rejectedAt",     "rejectionCode"};

// The commit reader skips keys it does not know: the relay may add its own.
const json::RecordWords& lenient_words() {
  // A copy of the shared words, built once on first use, that differs only in its null
  // unknown_key. read_relay_commit passes it with an empty key list, so a member it does not read
  // causes no fault.
  static const json::RecordWords words = [] {
    json::RecordWords w = json::kRecordWords;
    w.unknown_key = nullptr;
    return w;
  }();
  return words;
}

Result<RelayObject, std::string> read_relay_object(const Json& value) {
  return json::read_record<RelayObject>(
      value, "RelayObject",
      {"contentId", "kind", "encodedLength", "sha256", "repositoryId", "senderDeviceId", "targetDeviceId",
       "receivedAt", "expiresAt"},
      [](const Record& r, RelayObject& o, std::string& fault) {
        // The && chain stops at the first member that cannot be taken, so the fault tells of that
        // one and the fields after it are left untouched.
        return take(r.text("contentId"), o.content_id, fault) && take(r.text("kind"), o.kind, fault) &&
               take(r.whole_number("encodedLength", kMax), o.encoded_length, fault) &&
               take(r.text("sha256"), o.sha256, fault) && take(r.text("repositoryId"), o.repository_id, fault) &&
               take(r.text("senderDeviceId"), o.sender_device_id, fault) &&
               take(r.text("targetDeviceId"), o.target_device_id, fault) &&
               take(r.text("receivedAt"), o.received_at, fault) && take(r.text("expiresAt"), o.expires_at, fault);
      });
}

// An optional member: absent gives `fallback`; present must be of its kind.
Result<std::string, std::string> optional_text(const Record& r, std::string_view key) {
  // A missing member turns into an empty string rather than a fault, so the finished RelayCommit
  // no longer tells whether the relay sent it.
  if (!r.find(key)) return std::string();
  return r.text(key);
}
Result<std::uint64_t, std::string> optional_number(const Record& r, std::string_view key) {
  if (!r.find(key)) return std::uint64_t{0};
  return r.whole_number(key, kMax);
}

}  // namespace

void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  // The room left is compared before adding, because unsigned addition would wrap: with the
  // counter at kMax - 1, an amount of 1 gives kMax and an amount of 5 gives kMax too.
  counter = amount > kMax - counter ? kMax : counter + amount;
}

// Records reach `each` while the text is still being parsed, so a caller may already hold some of
// them when an error comes back and must then discard them, as the overload below does with its
// vector.
Result<void, std::string> read_pending_objects(std::string_view text, const std::function<void(std::size_t)>& count,
                                               const std::function<void(RelayObject&&)>& each) {
  // A thousand records as a tree take some 2 KiB each, four times their
  // text: each record is read from its own small tree.
  std::optional<std::string> fault;
  auto root = json::parse_strict_streaming(text, "objects", count, [&](Json& item) {
    // After the first bad record the later ones are still parsed but neither read nor handed on,
    // so the fault kept is the earliest. With record 3 of 10 bad, `each` has seen two records.
    if (fault) return;
    auto object = read_relay_object(item);
    if (!object) {
      fault = std::move(object).error();
      return;
    }
    each(std::move(object).value());
  });
  // A parse error outranks a record's fault noted earlier: if record 3 is bad and the text breaks
  // off at record 10, the caller hears of the break.
  if (!root) return err(std::move(root).error().message);
  // The record's own faults come before any of its items'.
  auto record = Record::open(*root, "PendingObjects", {"objects"});
  if (!record) return err(std::move(record).error());
  // Asked for only to check that the member is an array; its records have already gone through the
  // callback above.
  auto list = record->array("objects");
  if (!list) return err(std::move(list).error());
  if (fault) return err(std::move(*fault));
  return {};
}

Result<PendingObjects, std::string> read_pending_objects(std::string_view text) {
  PendingObjects out;
  auto read = read_pending_objects(
      text, [&](std::size_t n) { out.objects.reserve(n); },
      [&](RelayObject&& object) { out.objects.push_back(std::move(object)); });
  if (!read) return err(std::move(read).error());
  return out;
}

Result<PendingCommits, std::string> read_pending_commits(std::string_view text) {
  PendingCommits out;
  // Each value arrives with the list of keys it repeats instead of failing the parse over them.
  // That list has to travel with the value, because read_relay_commit and addressable_commit_id
  // both need it to judge what the value says.
  auto root = json::parse_strict_outer(text, "commits", [&](json::LooseItem& item) {
    out.commits.push_back(PendingCommitValue{std::move(item.value), std::move(item.repeated)});
  });
  if (!root) return err(std::move(root).error().message);
  auto record = Record::open(*root, "PendingCommits", {"commits"});
  if (!record) return err(std::move(record).error());
  auto list = record->array("commits");
  if (!list) return err(std::move(list).error());
  return out;
}

Result<RelayCommitInventoryPage, std::string> read_inventory_page(const Json& value) {
  return json::read_record<RelayCommitInventoryPage>(
      value, "RelayCommitInventoryPage",
      {"inventoryId", "pageIndex", "totalPages", "objectCount", "objectIdsSha256", "objectIds"},
      [](const Record& r, RelayCommitInventoryPage& p, std::string& fault) {
        // Settles presence and kind only. How pageIndex relates to totalPages, or objectCount to
        // the number of ids, is not compared here, so a page that reads well may still disagree
        // with itself or with its commit.
        return take(r.text("inventoryId"), p.inventory_id, fault) &&
               take(r.whole_number("pageIndex", kMax), p.page_index, fault) &&
               take(r.whole_number("totalPages", kMax), p.total_pages, fault) &&
               take(r.whole_number("objectCount", kMax), p.object_count, fault) &&
               take(r.text("objectIdsSha256"), p.object_ids_sha256, fault) &&
               take(r.text_list("objectIds", false), p.object_ids, fault);
      });
}

Result<RelayCommit, std::string> read_relay_commit(const Json& value, const std::vector<std::string>& repeated) {
  for (const std::string& key : repeated) {
    // A repeated key that is read would leave two candidate values, so the commit is refused; a
    // repeated key outside the table does no harm, as nothing reads it.
    if (std::find(kRelayCommitKeys.begin(), kRelayCommitKeys.end(), key) != kRelayCommitKeys.end()) {
      return err("RelayCommit key " + Json(key).dump() + " is repeated");
    }
  }
  return json::read_record<RelayCommit>(
      value, "RelayCommit", {}, lenient_words(), [](const Record& r, RelayCommit& c, std::string& fault) {
        return take(r.text("id"), c.id, fault) && take(r.text("repositoryId"), c.repository_id, fault) &&
               take(r.text("agentDeviceId"), c.agent_device_id, fault) &&
               take(r.text("targetDeviceId"), c.target_device_id, fault) &&
               take(r.text("manifestId"), c.manifest_id, fault) &&
               take(r.text("manifestSha256"), c.manifest_sha256, fault) &&
               take(r.text_list("objectIds", true), c.object_ids, fault) &&
               take(optional_text(r, "inventoryId"), c.inventory_id, fault) &&
               take(optional_number(r, "objectCount"), c.object_count, fault) &&
               take(optional_text(r, "objectIdsSha256"), c.object_ids_sha256, fault) &&
               take(optional_number(r, "inventoryPages"), c.inventory_pages, fault) &&
               take(r.text("createdAt"), c.created_at, fault) &&
               take(optional_text(r, "committedAt"), c.committed_at, fault) &&
               take(optional_text(r, "rejectedAt"), c.rejected_at, fault) &&
               take(optional_text(r, "rejectionCode"), c.rejection_code, fault);
      });
}

// Works on values that read_relay_commit refused, so that a broken commit can still be rejected by
// name. A repeated id gives nothing, since it would be unclear which commit was meant. The text is
// returned as found: receive_until_stopped checks that it is canonical before using it.
std::optional<std::string> addressable_commit_id(const Json& value, const std::vector<std::string>& repeated) {
  if (!value.is_object() || std::find(repeated.begin(), repeated.end(), "id") != repeated.end()) return std::nullopt;
  auto it = value.find("id");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Copies the receipt's fields without checking them. The returned text is what gets signed, so
// renaming a member or changing the kind of a value changes the bytes a signature covers.
std::string receipt_payload(const VerificationReceipt& receipt) {
  Json out = Json::object();
  out["schema"] = "vyr.verification-receipt.v1";
  out["commitId"] = receipt.commit_id;
  out["repositoryId"] = receipt.repository_id;
  out["agentDeviceId"] = receipt.agent_device_id;
  out["targetDeviceId"] = receipt.target_device_id;
  out["verifiedAt"] = receipt.verified_at;
  out["filesChecked"] = receipt.verification.files;
  out["directoriesChecked"] = receipt.verification.directories;
  out["chunksChecked"] = receipt.verification.chunks;
  out["bytesChecked"] = receipt.verification.bytes;
  out["errors"] = receipt.verification.errors;
  return json::to_compact(out);
}

std::string sha256_object_ids(const std::vector<std::string>& ids) {
  Sha256Stream digest;
  for (const auto& id : ids) {
    digest.update(id);
    // The newline after each id, the last included, keeps the boundaries in the hash: "ab", "c" is
    // hashed as "ab\nc\n" and "a", "bc" as "a\nbc\n". The ids are not sorted, so the same set in
    // another order gives another digest.
    digest.update("\n");
  }
  auto value = digest.finish();
  // A digest that could not be finished gives an empty string, which cannot equal a real one of 64
  // hex digits. An empty list is no failure: it gives the SHA-256 of no bytes.
  return value ? hex::encode(*value) : std::string();
}

std::uint64_t inventory_pages_for(std::uint64_t object_count) {
  // Rounds up without first adding 4,095, which could wrap near the top of the range: 0 ids need 0
  // pages, 4,096 need 1 and 4,097 need 2.
  return object_count / 4'096 + (object_count % 4'096 != 0 ? 1 : 0);
}

}  // namespace vyr::client
