// One receive cycle: the pending objects are downloaded, checked, stored and
// receipted (or rejected), then the pending commits go through the queue.
#include <array>
#include <cstdlib>
#include <memory>
#include <set>

#include "receipt_sender.hpp"
#include "vyr/client/canonical.hpp"
#include "vyr/client/receive.hpp"
#include "vyr/common/heap.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/text.hpp"

namespace vyr::client {
namespace {

TargetResult<std::string> download_once(const TargetClient& client, const RelayObject& object,
                                        const TargetConfig& config, const TargetSecretStore& secrets) {
  const std::string path = "/v1/relay/objects/" + object.content_id;
  auto request = client.signed_request(Origin::connect, path, "GET", "", config.device_id, secrets);
  if (!request) return err(std::move(request).error());
  auto answer = client.send(*request);
  if (!answer) return err(std::move(answer).error());
  return read_bytes(*answer, kMaxObjectDownloadBytes);
}

// What tells one unaddressable commit value from another: its tree and
// the keys it repeats.
std::string unaddressable_key(const PendingCommitValue& item) {
  std::string key = "commit\n" + json::to_compact(item.value);
  for (const std::string& repeated : item.repeated) key += "\n" + repeated;
  return key;
}

bool is_digest_mismatch(const TargetError& error) {
  const auto* repository = error.repository_error();
  return repository && repository->kind() == repository::RemoteRepositoryError::Kind::DigestMismatch;
}

// The pending objects as the cycle keeps them until their turn. A record
// for this target and repository, of a known kind and with canonical
// digests (every record, as a rule) is kept as its digests' bytes, some 90
// bytes against 600 as texts, so that a list of a thousand does not add
// half a megabyte to the point's peak; any other is kept whole, to be
// deferred or rejected as it came. The sender and the times are not kept:
// nothing in the cycle reads them.
class PendingList {
 public:
  explicit PendingList(const TargetConfig& config) : config_(config) {}

  void reserve(std::size_t count) { entries_.reserve(count); }
  std::size_t size() const { return entries_.size(); }

  void add(RelayObject&& object) {
    Entry& e = entries_.emplace_back();
    const bool compact = object.repository_id == config_.repository_id &&
                         object.target_device_id == config_.device_id && is_canonical_digest(object.content_id) &&
                         is_canonical_digest(object.sha256) && (object.kind == "chunk" || object.kind == "manifest") &&
                         hex::decode_into(object.content_id, e.content_id) && hex::decode_into(object.sha256, e.sha256);
    if (!compact) {
      e.whole = std::make_unique<RelayObject>(std::move(object));
      return;
    }
    e.encoded_length = object.encoded_length;
    e.manifest = object.kind == "manifest";
  }

  RelayObject at(std::size_t i) const {
    const Entry& e = entries_[i];
    if (e.whole) return *e.whole;
    RelayObject object;
    object.content_id = hex::encode(e.content_id);
    object.kind = e.manifest ? "manifest" : "chunk";
    object.encoded_length = e.encoded_length;
    object.sha256 = hex::encode(e.sha256);
    object.repository_id = config_.repository_id;
    object.target_device_id = config_.device_id;
    return object;
  }

 private:
  struct Entry {
    std::array<std::uint8_t, 32> content_id{};
    std::array<std::uint8_t, 32> sha256{};
    std::uint64_t encoded_length = 0;
    bool manifest = false;
    std::unique_ptr<RelayObject> whole;
  };
  const TargetConfig& config_;
  std::vector<Entry> entries_;
};

TargetResult<PendingList> read_pending_list(std::string_view text, const TargetConfig& config) {
  PendingList list(config);
  auto read = read_pending_objects(
      text, [&](std::size_t count) { list.reserve(count); },
      [&](RelayObject&& object) { list.add(std::move(object)); });
  if (!read) return err(TargetError::protocol("VYR service response is invalid"));
  return list;
}

// left_pending: every attempt's bytes (the last one's at least) differed
// from the relay's own listing of the object.
enum class ObjectOutcome { stored, rejected, deferred, left_pending };

// One object through authority, shape, download, digest and store; its
// receipt is held on `receipts`. A rejection is sent here; a failure that
// ends the cycle is returned.
TargetResult<ObjectOutcome> handle_object(const TargetClient& client, const repository::TargetRepository& repository,
                                          const repository::RepositoryKeys& keys, const RelayObject& object,
                                          const TargetConfig& config, const TargetSecretStore& secrets,
                                          detail::ReceiptSender& receipts, repository::StoreScratch& scratch,
                                          const Sleeper& sleep) {
  // Another repository's or target's object is not ours to reject: leaving
  // it to the relay keeps one misrouted record from ending every cycle.
  if (object.repository_id != config.repository_id || object.target_device_id != config.device_id) {
    return ObjectOutcome::deferred;
  }
  // Bytes unlike the relay's own listing (length or SHA-256) prove nothing
  // against the agent: a proxy's page or a flipped bit in transit, or the
  // relay's copy. They are tried again like a failed download, and in the
  // end left at the relay rather than rejected; only bytes that match the
  // listing and then fail to authenticate reject the object.
  auto reject = [&]() -> TargetResult<ObjectOutcome> {
    // Every earlier receipt is in first: the relay hears nothing from a
    // cycle after a receipt of it failed, as when each receipt is awaited.
    auto earlier = receipts.drain();
    if (!earlier) return err(std::move(earlier).error());
    auto rejected = client.reject_relay_object(config.device_id, secrets, object);
    if (!rejected) return err(std::move(rejected).error());
    return ObjectOutcome::rejected;
  };
  if (!is_canonical_digest(object.content_id) || !is_canonical_digest(object.sha256) ||
      (object.kind != "manifest" && object.kind != "chunk") || object.encoded_length < kMinEncodedObjectBytes ||
      object.encoded_length > kMaxEncodedObjectBytes) {
    return reject();
  }
  std::chrono::milliseconds pause = kFirstRetryPause;
  bool released = false;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kRetryAttempts;
    auto bytes = download_once(client, object, config, secrets);
    if (!bytes) {
      if (last) return err(std::move(bytes).error());
      sleep(pause);
      pause *= 2;
      continue;
    }
    if (!released) {
      // The previous object's receipt goes out while this one is stored.
      auto sent = receipts.release();
      if (!sent) return err(std::move(sent).error());
      released = true;
    }
    bool unlike_listing = bytes->size() != object.encoded_length;
    if (!unlike_listing) {
      // The store checks the SHA-256 before it authenticates or writes
      // anything, so the bytes are hashed once; its DigestMismatch is the
      // listing's digest and nothing else.
      auto stored = validate_and_store_relay_object(repository, keys, object, *bytes, scratch);
      if (stored) break;
      unlike_listing = is_digest_mismatch(stored.error());
      if (!unlike_listing) {
        if (classify_failure(RecordKind::object, stored.error()) == Disposition::end_cycle) {
          return err(std::move(stored).error());
        }
        return reject();
      }
    }
    if (last) return ObjectOutcome::left_pending;
    sleep(pause);
    pause *= 2;
  }
  // The receipt follows the store: the relay may drop an object only once
  // it is on this target's disk.
  auto held = receipts.hold(object);
  if (!held) return err(std::move(held).error());
  return ObjectOutcome::stored;
}

}  // namespace

TargetResult<Answer> signed_get(const TargetClient& client, std::string_view path, const TargetConfig& config,
                                const TargetSecretStore& secrets) {
  auto request = client.signed_request(Origin::connect, path, "GET", "", config.device_id, secrets);
  if (!request) return err(std::move(request).error());
  request->headers.emplace_back("Content-Type", "application/json");
  return client.send(*request);
}

TargetResult<void> validate_and_store_relay_object(const repository::TargetRepository& repository,
                                                   const repository::RepositoryKeys& keys, const RelayObject& object,
                                                   std::string_view bytes) {
  repository::StoreScratch scratch;
  return validate_and_store_relay_object(repository, keys, object, bytes, scratch);
}

TargetResult<void> validate_and_store_relay_object(const repository::TargetRepository& repository,
                                                   const repository::RepositoryKeys& keys, const RelayObject& object,
                                                   std::string_view bytes, repository::StoreScratch& scratch) {
  std::uint8_t kind = 0;
  if (object.kind == "chunk") {
    kind = 1;
  } else if (object.kind == "manifest") {
    kind = 2;
  } else {
    return err(TargetError::repository(repository::RemoteRepositoryError::invalid_identifier()));
  }
  auto stored =
      repository.store_authenticated_encoded_object(keys, kind, object.content_id, object.sha256, bytes, scratch);
  if (!stored) return err(TargetError::repository(std::move(stored).error()));
  return {};
}

TargetResult<void> TargetClient::reject_relay_object(std::string_view device_id, const TargetSecretStore& secrets,
                                                     const RelayObject& object) const {
  if (!text::is_valid_utf8(object.content_id) || !text::is_valid_utf8(object.sha256)) {
    return err(TargetError::encoding("VYR could not prepare relay object rejection"));
  }
  json::SortedJson body = json::SortedJson::object();
  body["contentId"] = object.content_id;
  body["encodedLength"] = object.encoded_length;
  body["reason"] = "invalid-ciphertext";
  body["sha256"] = object.sha256;
  auto answer = signed_json(Origin::connect, "/v1/relay/objects/reject", json::to_compact(body), device_id, secrets);
  if (!answer) return err(std::move(answer).error());
  if (answer->is_object()) {
    auto rejected = answer->find("rejected");
    auto id = answer->find("contentId");
    if (rejected != answer->end() && rejected->is_boolean() && rejected->get<bool>() && id != answer->end() &&
        id->is_string() && id->get<std::string>() == object.content_id) {
      return {};
    }
  }
  return err(TargetError::protocol("VYR relay object rejection acknowledgement is invalid"));
}

TargetResult<ReceiveEvidence> TargetClient::receive_once_with_evidence(const TargetConfig& config,
                                                                      const TargetSecretStore& secrets,
                                                                      const Sleeper& sleep) const {
  const std::atomic<bool> never{false};
  auto evidence = receive_until_stopped(config, secrets, never, sleep);
  if (!evidence) return err(std::move(evidence).error());
  return std::move(**evidence);
}

TargetResult<std::optional<ReceiveEvidence>> TargetClient::receive_until_stopped(const TargetConfig& config,
                                                                                 const TargetSecretStore& secrets,
                                                                                 const std::atomic<bool>& stop,
                                                                                 const Sleeper& sleep) const {
  // Never made here: on a drive that is not mounted, a new empty repository
  // would take the enrolled one's place.
  auto repository = repository::TargetRepository::open_existing(config.repository_path);
  if (!repository) return err(TargetError::repository(std::move(repository).error()));

  ReceiveEvidence evidence;
  // Objects whose bytes never matched their listing in this cycle; a
  // commit that names one waits with them.
  std::set<std::string, std::less<>> left_pending;
  // What this cycle reports for the first time; remembered only once the
  // cycle succeeds, so that a failed cycle's report is not lost.
  std::vector<std::string> reporting;
  {
    // The pending list (up to a thousand records) is read from its text one
    // record at a time, and dropped before the commits are verified.
    auto answer = signed_get(*this, "/v1/relay/pending", config, secrets);
    if (!answer) return err(std::move(answer).error());
    auto pending = read_json_text_as(*answer, [&](std::string_view text) { return read_pending_list(text, config); });
    if (!pending) return err(std::move(pending).error());
    // The answer's text, now freed, lies below where the objects' buffers
    // will go: handed back, it does not stay resident under them.
    heap::release_freed();
    if (pending->size() != 0) {
      // Derived once for all objects and wiped when this block ends.
      auto keys = repository_keys(secrets);
      if (!keys) return err(std::move(keys).error());
      // Every path out of this block sends the receipts held so far and
      // waits for them: a receipt's failure comes before any later failure,
      // as its object came first, and no receipt is in flight once the
      // commits are handled.
      detail::ReceiptSender receipts(*this, config, secrets, sleep);
      // Each object is opened in the same memory rather than in two fresh
      // buffers of its size, which the heap would otherwise lay out anew
      // object after object, growing wherever one no longer fits (the
      // receiver keeps freed heap rather than hand it back). Dropped with
      // the keys, before the commits' verification takes its own.
      repository::StoreScratch scratch;
      for (std::size_t i = 0; i < pending->size(); ++i) {
        const RelayObject object = pending->at(i);
        if (auto failed = receipts.failure()) return err(std::move(*failed));
        if (stop.load()) {
          auto drained = receipts.drain();
          if (!drained) return err(std::move(drained).error());
          return std::nullopt;
        }
        auto outcome = handle_object(*this, *repository, *keys, object, config, secrets, receipts, scratch, sleep);
        if (!outcome) {
          auto drained = receipts.drain();
          if (!drained) return err(std::move(drained).error());
          return err(std::move(outcome).error());
        }
        switch (*outcome) {
          case ObjectOutcome::stored: break;  // counted once its receipt is taken
          case ObjectOutcome::rejected: add_saturating(evidence.rejected_ciphertext_objects, 1); break;
          case ObjectOutcome::deferred:
            // Reported in this client's first cycle that meets it, not in
            // every later one, so that it does not hold the target's
            // readiness at "attention" for as long as the relay lists it.
            if (auto digest = reported_->unreported("object\n" + object.content_id + "\n" +
                                                    object.repository_id + "\n" + object.target_device_id)) {
              add_saturating(evidence.deferred_recovery_points, 1);
              reporting.push_back(std::move(*digest));
            }
            break;
          case ObjectOutcome::left_pending:
            add_saturating(evidence.objects_left_pending, 1);
            left_pending.insert(object.content_id);
            break;
        }
      }
      auto drained = receipts.drain();
      if (!drained) return err(std::move(drained).error());
      add_saturating(evidence.ciphertext_objects_received, receipts.sent());
    }
  }
  // The pending list and its parse lay among the objects' buffers on the
  // heap; once freed they stay resident unless handed back, and the
  // commits' verification then peaks on top of them.
  heap::release_freed();

  if (stop.load()) return std::nullopt;
  std::vector<RelayCommit> queue;
  {
    // The parsed answer goes once its commits are read: the queue holds them.
    auto answer = signed_get(*this, "/v1/relay/commits", config, secrets);
    if (!answer) return err(std::move(answer).error());
    // Strict in its outer shape only: each value is read on its own, so one
    // agent's bad value cannot hold back every other agent's points.
    auto commits = read_json_text_as(*answer, read_pending_commits);
    if (!commits) return err(std::move(commits).error());
    for (const PendingCommitValue& item : commits->commits) {
      // The rest wait for a later cycle, which lists them again.
      if (queue.size() == kMaxCommitsPerCycle) break;
      auto commit = read_relay_commit(item.value, item.repeated);
      if (commit) {
        queue.push_back(std::move(commit).value());
        continue;
      }
      auto id = addressable_commit_id(item.value, item.repeated);
      if (id && is_canonical_commit_id(*id)) {
        auto rejected = reject_relay_commit(config.device_id, secrets, *id, sleep);
        if (!rejected) return err(std::move(rejected).error());
        add_saturating(evidence.rejected_recovery_points, 1);
      } else if (auto digest = reported_->unreported(unaddressable_key(item))) {
        // Nothing names it, so nothing can reject it: it is left to the
        // relay and counted once per client, rather than ending every later
        // cycle here or keeping the target at "attention" for good.
        add_saturating(evidence.deferred_recovery_points, 1);
        reporting.push_back(std::move(*digest));
      }
    }
  }
  auto finished = process_commit_queue(std::move(queue), evidence, *this, *repository, config, secrets, stop,
                                       left_pending, sleep);
  if (!finished) return err(std::move(finished).error());
  if (!*finished) return std::nullopt;
  reported_->remember(std::move(reporting));
  return evidence;
}

}  // namespace vyr::client
