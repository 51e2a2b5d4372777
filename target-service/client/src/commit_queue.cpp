// The commit queue: each relay commit is checked, its paged inventory
// gathered, the point verified in staging and published, its evidence
// written "pending", the signed receipt acknowledged, and the evidence
// written "acknowledged"; or the commit is rejected.
#include <algorithm>

#include "peers.hpp"
#include "vyr/client/canonical.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/text.hpp"
#include "vyr/state/evidence.hpp"

namespace vyr::client {
namespace {

using repository::RemoteRepositoryError;
using Kind = RemoteRepositoryError::Kind;

constexpr const char* kExceedsAuthority = "VYR relay commit exceeds target authority";
constexpr const char* kInlineMetadata = "VYR relay commit inventory metadata is invalid";
constexpr const char* kObjectInventory = "VYR relay commit object inventory is invalid";
constexpr const char* kPagedMetadata = "VYR paged relay commit metadata is invalid";
constexpr const char* kPageInvalid = "VYR paged relay commit inventory is invalid";
constexpr const char* kPagedDigest = "VYR paged relay commit inventory digest did not verify";

TargetError point(const char* sentence) { return TargetError::recovery_point(sentence); }

bool strictly_ascending(const std::vector<std::string>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a >= b; }) ==
         ids.end();
}

// Which repository failures say the record itself is bad (reject it) and
// which say this target cannot store or read now (end the cycle, so the
// record is tried again rather than thrown away).
struct Row {
  Kind kind;
  Disposition object;
  Disposition commit;
};
constexpr Row kRepositoryTable[] = {
    {Kind::Object, Disposition::reject, Disposition::reject},
    {Kind::InvalidIdentifier, Disposition::reject, Disposition::reject},
    {Kind::ConflictingObject, Disposition::reject, Disposition::reject},
    {Kind::DigestMismatch, Disposition::reject, Disposition::reject},
    {Kind::InvalidMetadata, Disposition::reject, Disposition::reject},
    {Kind::InvalidCommit, Disposition::end_cycle, Disposition::reject},
    {Kind::MissingObject, Disposition::end_cycle, Disposition::reject},
    {Kind::Io, Disposition::end_cycle, Disposition::end_cycle},
    {Kind::UnsafeRestorePath, Disposition::end_cycle, Disposition::end_cycle},
};

}  // namespace

Disposition classify_failure(RecordKind record, const TargetError& error) {
  if (error.kind() == TargetError::Kind::RecoveryPoint) {
    return record == RecordKind::commit ? Disposition::reject : Disposition::end_cycle;
  }
  const RemoteRepositoryError* repository = error.repository_error();
  if (!repository) return Disposition::end_cycle;  // storage, service, protocol, identity, encoding
  for (const Row& row : kRepositoryTable) {
    if (row.kind == repository->kind()) return record == RecordKind::object ? row.object : row.commit;
  }
  return Disposition::end_cycle;
}

TargetResult<repository::RepositoryKeys> repository_keys(const TargetSecretStore& secrets) {
  auto secret = secrets.repository();
  if (!secret) return err(std::move(secret).error());
  if (secret->size() != 32) return err(TargetError::protocol("VYR target repository key has an invalid length"));
  repository::RepositorySecret root(std::span<const std::uint8_t, 32>(secret->data(), 32));
  // `secret` wipes its buffer when it goes out of scope; `root` and the keys
  // wipe theirs.
  auto keys = root.derive_keys();
  if (!keys) return err(TargetError::protocol("VYR target repository key derivation failed"));
  return std::move(keys).value();
}

TargetResult<void> check_commit_record(const RelayCommit& c, const TargetConfig& config) {
  if (c.repository_id != config.repository_id || c.target_device_id != config.device_id ||
      !is_canonical_commit_id(c.id) || !is_canonical_device_id(c.agent_device_id) ||
      !is_canonical_digest(c.manifest_id) || !is_canonical_digest(c.manifest_sha256) ||
      !time::parse_rfc3339(c.created_at) || !c.committed_at.empty() || !c.rejected_at.empty() ||
      !c.rejection_code.empty()) {
    return err(point(kExceedsAuthority));
  }
  if (c.inventory_id.empty()) {
    if (c.object_count != 0 || !c.object_ids_sha256.empty() || c.inventory_pages != 0) {
      return err(point(kInlineMetadata));
    }
    if (c.object_ids.size() > kMaxInlineObjectIds) return err(point(kObjectInventory));
    return {};
  }
  if (!is_canonical_inventory_id(c.inventory_id) || !c.object_ids.empty() || c.object_count < kMinPagedObjectIds ||
      c.object_count > kMaxPagedObjectIds || c.inventory_pages < 1 || c.inventory_pages > kMaxInventoryPages ||
      c.inventory_pages != inventory_pages_for(c.object_count) || !is_canonical_digest(c.object_ids_sha256)) {
    return err(point(kPagedMetadata));
  }
  return {};
}

TargetResult<void> check_inventory_page(const RelayCommit& c, const RelayCommitInventoryPage& page,
                                        std::uint64_t index) {
  if (page.inventory_id != c.inventory_id || page.page_index != index || page.total_pages != c.inventory_pages ||
      page.object_count != c.object_count || page.object_ids_sha256 != c.object_ids_sha256 ||
      !is_canonical_digest(page.object_ids_sha256) || page.object_ids.empty() ||
      page.object_ids.size() > kInventoryPageIds) {
    return err(point(kPageInvalid));
  }
  return {};
}

PagedInventory::PagedInventory(const RelayCommit& commit) : commit_(commit) { ids_.reserve(commit.object_count); }

TargetResult<void> PagedInventory::add_page(const RelayCommitInventoryPage& page, std::uint64_t index) {
  auto checked = check_inventory_page(commit_, page, index);
  if (!checked) return checked;
  for (const std::string& id : page.object_ids) {
    digest_.update(id);
    digest_.update("\n");
    if (count_ > 0 && !(last_ < id)) ascending_ = false;
    last_ = id;
    ++count_;
    auto& bytes = ids_.emplace_back();
    if (!is_canonical_digest(id) || !hex::decode_into(id, bytes)) canonical_ = false;
  }
  return {};
}

TargetResult<std::vector<std::string>> PagedInventory::finish() && {
  auto digest = digest_.finish();
  if (count_ != commit_.object_count || !ascending_ || !digest || hex::encode(*digest) != commit_.object_ids_sha256) {
    return err(point(kPagedDigest));
  }
  // The texts were hashed as sent; an identifier that is no digest cannot
  // be written back from bytes, and is no content identifier anyway.
  if (!canonical_) return err(point(kObjectInventory));
  std::vector<std::string> texts;
  texts.reserve(ids_.size());
  for (const auto& id : ids_) texts.push_back(hex::encode(id));
  ids_ = {};
  return texts;
}

TargetResult<void> check_object_ids(const RelayCommit& c) {
  for (const auto& id : c.object_ids) {
    if (!is_canonical_digest(id) || id == c.manifest_id) return err(point(kObjectInventory));
  }
  if (!strictly_ascending(c.object_ids)) return err(point(kObjectInventory));
  return {};
}

namespace {

// Gathers a paged inventory into the commit, one page request at a time.
TargetResult<void> gather_pages(RelayCommit& c, const TargetClient& client, const TargetConfig& config,
                                const TargetSecretStore& secrets, const Sleeper& sleep) {
  PagedInventory inventory(c);
  for (std::uint64_t i = 0; i < c.inventory_pages; ++i) {
    const std::string path = "/v1/relay/commit-inventories/" + c.inventory_id + "/pages/" + std::to_string(i);
    auto page = retry_request(
        [&] { return signed_get_record(client, path, config, secrets, read_inventory_page); },
        sleep);
    if (!page) return err(std::move(page).error());
    auto added = inventory.add_page(*page, i);
    if (!added) return added;
  }
  auto ids = std::move(inventory).finish();
  if (!ids) return err(std::move(ids).error());
  c.object_ids = std::move(ids).value();
  return {};
}

bool names_any(const RelayCommit& c, const std::set<std::string, std::less<>>& ids) {
  if (ids.empty()) return false;
  if (ids.contains(c.manifest_id)) return true;
  return std::any_of(c.object_ids.begin(), c.object_ids.end(), [&](const std::string& id) { return ids.contains(id); });
}

// Steps 1 to 9 of one commit; a failure is classified by the caller.
TargetResult<void> handle_commit(RelayCommit c, ReceiveEvidence& evidence, const TargetClient& client,
                                 const repository::TargetRepository& repository, const TargetConfig& config,
                                 const TargetSecretStore& secrets, const std::set<std::string, std::less<>>& left_pending,
                                 const Sleeper& sleep) {
  auto checked = check_commit_record(c, config);
  if (!checked) return checked;
  if (!c.inventory_id.empty()) {
    auto gathered = gather_pages(c, client, config, secrets, sleep);
    if (!gathered) return gathered;
  }
  auto ids = check_object_ids(c);
  if (!ids) return ids;
  if (names_any(c, left_pending)) {
    // Its object's bytes were the link's or the relay's fault, not the
    // agent's: the point waits at the relay, neither rejected nor taken.
    add_saturating(evidence.recovery_points_left_pending, 1);
    return {};
  }
  auto keys = repository_keys(secrets);
  if (!keys) return err(std::move(keys).error());
  const std::string committed_at = time::format_desktop(client.clock().now());
  auto verification = verify_then_publish_commit(repository, c, committed_at, *keys, client.random());
  if (!verification) return err(std::move(verification).error());
  auto received = client.receive_commit(config, secrets, c, *verification, sleep);
  if (!received) return received;
  add_saturating(verification->files == 0 ? evidence.empty_recovery_points : evidence.protected_recovery_points, 1);
  add_saturating(evidence.files_verified, verification->files);
  add_saturating(evidence.directories_verified, verification->directories);
  add_saturating(evidence.chunks_verified, verification->chunks);
  add_saturating(evidence.plaintext_bytes_verified, verification->bytes);
  return {};
}

}  // namespace

TargetResult<bool> process_commit_queue(std::vector<RelayCommit> queue, ReceiveEvidence& evidence,
                                        const TargetClient& client, const repository::TargetRepository& repository,
                                        const TargetConfig& config, const TargetSecretStore& secrets,
                                        const std::atomic<bool>& stop,
                                        const std::set<std::string, std::less<>>& left_pending, const Sleeper& sleep) {
  for (RelayCommit& commit : queue) {
    if (stop.load()) return false;
    // Moved, not copied: its object list may be a million long, and it
    // stands through the point's verification.
    const std::string id = commit.id;
    auto handled =
        handle_commit(std::move(commit), evidence, client, repository, config, secrets, left_pending, sleep);
    if (handled) continue;
    if (classify_failure(RecordKind::commit, handled.error()) == Disposition::end_cycle) {
      return err(std::move(handled).error());
    }
    auto rejected = client.reject_relay_commit(config.device_id, secrets, id, sleep);
    if (!rejected) return err(std::move(rejected).error());
    add_saturating(evidence.rejected_recovery_points, 1);
  }
  return true;
}

TargetResult<void> TargetClient::receive_commit(const TargetConfig& config, const TargetSecretStore& secrets,
                                                const RelayCommit& commit,
                                                const repository::SnapshotVerification& verification,
                                                const Sleeper& sleep) const {
  VerificationReceipt receipt{commit.id, config.repository_id, commit.agent_device_id, config.device_id,
                              time::format_receiver(clock_->now()), verification};
  if (!text::is_valid_utf8(config.repository_id) || !text::is_valid_utf8(config.device_id)) {
    return err(TargetError::encoding("VYR could not serialize verification evidence"));
  }
  const std::string payload = receipt_payload(receipt);

  auto path = state::evidence::default_path();
  if (!path) return err(std::move(path).error());
  auto record = state::AgentVerificationEvidence::verified(commit.agent_device_id, config.repository_id, commit.id,
                                                           receipt.verified_at, verification, "pending");
  if (!record) return err(std::move(record).error());
  // "pending" is on disk before the relay hears of the point: a crash after
  // the acknowledgement still leaves a record that the point was verified.
  auto saved = state::evidence::save_latest(*path, *record);
  if (!saved) return saved;

  auto seed = secrets.signing();
  if (!seed) return err(std::move(seed).error());
  auto key = signing_key(*seed);
  if (!key) return err(std::move(key).error());
  auto signature = key->sign(detail::as_bytes(payload));
  if (!signature) return err(map_agent(signature.error()));
  json::SortedJson body = json::SortedJson::object();
  body["commitId"] = commit.id;
  body["verificationPayload"] = base64url::encode(payload);
  body["verificationSignature"] = base64url::encode(*signature);
  const std::string body_text = json::to_compact(body);

  auto answer = retry_request(
      [&] { return signed_json(Origin::connect, "/v1/relay/commits/ack", body_text, config.device_id, secrets); },
      sleep);
  if (!answer) return err(std::move(answer).error());
  const auto commit_id = answer->is_object() ? answer->find("commitId") : answer->end();
  const auto status = answer->is_object() ? answer->find("status") : answer->end();
  if (!answer->is_object() || commit_id == answer->end() || !commit_id->is_string() ||
      commit_id->get<std::string>() != commit.id || status == answer->end() || !status->is_string() ||
      status->get<std::string>() != "verified") {
    return err(TargetError::protocol("VYR relay verification acknowledgement is invalid"));
  }
  record->ack_status = "acknowledged";
  return state::evidence::save_latest(*path, *record);
}

TargetResult<void> TargetClient::reject_relay_commit(std::string_view device_id, const TargetSecretStore& secrets,
                                                     std::string_view commit_id, const Sleeper& sleep) const {
  if (!text::is_valid_utf8(commit_id)) return err(TargetError::encoding("VYR could not prepare relay commit rejection"));
  json::SortedJson body = json::SortedJson::object();
  body["commitId"] = std::string(commit_id);
  body["reason"] = "invalid-recovery-point";
  const std::string body_text = json::to_compact(body);
  auto answer = retry_request(
      [&] { return signed_json(Origin::connect, "/v1/relay/commits/reject", body_text, device_id, secrets); }, sleep);
  if (!answer) return err(std::move(answer).error());
  if (answer->is_object()) {
    auto id = answer->find("commitId");
    auto status = answer->find("status");
    if (id != answer->end() && id->is_string() && id->get<std::string>() == commit_id && status != answer->end() &&
        status->is_string() && status->get<std::string>() == "rejected") {
      return {};
    }
  }
  return err(TargetError::protocol("VYR relay commit rejection acknowledgement is invalid"));
}

}  // namespace vyr::client
