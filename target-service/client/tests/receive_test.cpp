// The receive cycle against the fake relay: objects stored and receipted or
// rejected, commits verified in staging, published, acknowledged with a
// receipt the relay checks in Python, or rejected.
#include "receive_suite.hpp"

namespace vyr::client::testing {
namespace {

using Ms = std::chrono::milliseconds;

class ReceiveTest : public ReceiveSuite {};

TEST_F(ReceiveTest, EmptyListsCountNothingAndLeaveTheRepositorySecretUnread) {
  memory_.refuse_reads(std::string(kRepositoryAccount));
  auto evidence = cycle();
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(*evidence, ReceiveEvidence{});
}

TEST_F(ReceiveTest, PointIsStoredVerifiedPublishedAndAcknowledged) {
  const auto point = small_point("a");
  upload_objects(point);
  put_commit(commit_value(point, commit_id(1)));

  auto evidence = cycle();
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(evidence->ciphertext_objects_received, point.objects.size());
  EXPECT_EQ(evidence->protected_recovery_points, 1u);
  EXPECT_EQ(evidence->files_verified, 3u);
  EXPECT_EQ(evidence->directories_verified, 1u);
  EXPECT_EQ(evidence->deferred_recovery_points, 0u);
  EXPECT_EQ(evidence->plaintext_bytes_verified, std::string("alpha a").size() + 5001);

  const Json state = relay_state();
  EXPECT_TRUE(state["objects"].empty());
  EXPECT_TRUE(state["commits"].empty());
  ASSERT_EQ(state["acks"].size(), 1u);
  const Json& ack = state["acks"][0];
  EXPECT_TRUE(ack["payloadValid"].get<bool>());
  EXPECT_TRUE(ack["signatureValid"].get<bool>());
  EXPECT_EQ(ack["receipt"]["filesChecked"], 3);
  // The relay read the evidence file when the acknowledgement arrived.
  EXPECT_NE(ack["evidence"].dump().find(R"("pending")"), std::string::npos) << ack["evidence"].dump();

  const auto records = evidence_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ack_status, "acknowledged");
  EXPECT_EQ(records[0].commit_id, commit_id(1));
  EXPECT_TRUE(staging_empty());

  auto keys = repository_keys(secrets_);
  ASSERT_TRUE(keys.ok());
  const auto destination = repo_.path() / "restored";
  ASSERT_TRUE(repository().restore_snapshot(commit_id(1), *keys, destination).ok());
  EXPECT_EQ(test_support::read_file(destination / "docs/a.txt"), "alpha a");
  EXPECT_EQ(test_support::read_file(destination / "readme"), std::string(5000, 'r') + "a");
  EXPECT_EQ(fs::file_size(destination / "docs/empty"), 0u);
}

// Each object row: how its record or bytes are spoiled. Bytes that match
// their listing and fail (or a record of a shape no object has) are
// rejected; bytes unlike the listing are left pending at the relay, and
// another target's object is left alone.
TEST_F(ReceiveTest, ObjectDispositionTable) {
  const auto point = small_point("b");
  const std::string chunk_id = point.object_ids[0] == point.manifest_id ? point.object_ids[1] : point.object_ids[0];
  const std::string& chunk = point.objects.at(chunk_id);
  std::string tampered = chunk;
  tampered[tampered.size() - 1] ^= 0x01;

  auto id = [](int n) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", n);
    return std::string(text);
  };
  auto with = [&](Json record, const char* key, Json value) {
    record[key] = std::move(value);
    return record;
  };
  const std::string short_bytes(87, 'x');
  const std::string fake_id = id(1);
  struct Row {
    const char* name;
    Json record;
    std::string bytes;
  };
  std::vector<Row> rows = {
      {"length 87", relay_object(fake_id, short_bytes, "chunk"), short_bytes},
      {"length 4198401", with(relay_object(id(2), chunk, "chunk"), "encodedLength", 4'198'401), chunk},
      {"kind Chunk", relay_object(id(3), chunk, "Chunk"), chunk},
      {"kind index", relay_object(id(4), chunk, "index"), chunk},
      {"one byte too many", relay_object(id(5), chunk, "chunk"), chunk + "x"},
      {"digest mismatch", with(relay_object(id(6), chunk, "chunk"), "sha256", std::string(64, '0')), chunk},
      {"tampered, digest matches", relay_object(chunk_id, tampered, "chunk"), tampered},
      {"uppercase sha256", with(relay_object(id(7), chunk, "chunk"), "sha256", std::string(64, 'A')), chunk},
      {"another target", with(relay_object(id(8), chunk, "chunk"), "targetDeviceId", "dev_other_0123456789abcdef"),
       chunk},
      {"another repository", with(relay_object(id(9), chunk, "chunk"), "repositoryId", "repo_other_0001"), chunk},
  };
  for (const Row& row : rows) put_object(row.record, row.bytes);

  auto evidence = cycle();
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(evidence->rejected_ciphertext_objects, 6u);
  EXPECT_EQ(evidence->objects_left_pending, 2u);  // one byte too many, digest mismatch
  EXPECT_EQ(evidence->deferred_recovery_points, 2u);
  EXPECT_EQ(evidence->ciphertext_objects_received, 0u);
  EXPECT_FALSE(repository().has_object(chunk_id));
  const Json state = relay_state();
  EXPECT_EQ(state["objectRejections"].size(), 6u);
  EXPECT_EQ(state["objects"].size(), 4u);  // the other target's two, untouched, and the two left pending
  // Nothing was downloaded for a shape failure or for another's object.
  for (const Json& entry : relay_->log()) {
    for (int n : {1, 2, 3, 4, 7, 8, 9}) EXPECT_NE(entry["path"], "/v1/relay/objects/" + id(n)) << n;
  }
  for (const Json& rejection : state["objectRejections"]) {
    EXPECT_NE(rejection["contentId"], id(5));
    EXPECT_NE(rejection["contentId"], id(6));
  }
  EXPECT_EQ(state["objectRejections"][0].dump(),
            Json({{"contentId", fake_id}, {"encodedLength", 87}, {"reason", "invalid-ciphertext"},
                  {"sha256", *sha256_hex(short_bytes)}})
                .dump());

  // The limits themselves pass the shape test: 88 bytes are downloaded
  // (and then refused by the store, as they are no object).
  const std::string least(88, 'x');
  relay_->order("/reset-receive", Json::object());
  put_object(relay_object(id(10), least, "chunk"), least);
  auto second = cycle();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->rejected_ciphertext_objects, 1u);
  bool downloaded = false;
  for (const Json& entry : relay_->log()) downloaded |= entry["path"] == "/v1/relay/objects/" + id(10);
  EXPECT_TRUE(downloaded);
}

TEST_F(ReceiveTest, DownloadIsRetriedFourTimesAndTheFifthFailureEndsTheCycle) {
  const auto point = small_point("c");
  const std::string& id = point.manifest_id;
  upload_object(id, point.objects.at(id), "manifest");
  const Json failure = {{"status", 503}, {"body", "busy"}};
  relay_->script("connect", "GET", "/v1/relay/objects/" + id, {failure, failure, failure, failure});
  std::vector<Ms> pauses;
  auto evidence = cycle([&](Ms pause) { pauses.push_back(pause); });
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(evidence->ciphertext_objects_received, 1u);
  EXPECT_EQ(pauses, (std::vector<Ms>{Ms(250), Ms(500), Ms(1000), Ms(2000)}));

  const std::string& other = point.object_ids[0] == id ? point.object_ids[1] : point.object_ids[0];
  upload_object(other, point.objects.at(other), "chunk");
  relay_->script("connect", "GET", "/v1/relay/objects/" + other, {failure, failure, failure, failure, failure});
  auto failed = cycle();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "VYR service request failed: VYR service returned HTTP 503");
}

// Each commit row spoils one thing; every one is rejected and nothing of it
// is published.
TEST_F(ReceiveTest, CommitRejectionTable) {
  const auto point = small_point("d");
  upload_objects(point);
  const Json good = commit_value(point, commit_id(0));
  struct Row {
    const char* name;
    std::function<void(Json&)> spoil;
  };
  std::vector<Row> rows = {
      {"committedAt set", [](Json& c) { c["committedAt"] = "2026-03-01T10:00:00Z"; }},
      {"createdAt not a time", [](Json& c) { c["createdAt"] = "yesterday"; }},
      {"another target", [](Json& c) { c["targetDeviceId"] = "dev_other_0123456789abcdef"; }},
      {"manifest among objects",
       [&](Json& c) {
         c["objectIds"].push_back(point.manifest_id);
         std::vector<std::string> ids = c["objectIds"];
         std::sort(ids.begin(), ids.end());
         c["objectIds"] = ids;
       }},
      {"4097 inline identifiers",
       [](Json& c) {
         Json ids = Json::array();
         for (int i = 0; i < 4097; ++i) {
           char text[65];
           std::snprintf(text, sizeof text, "%064x", i + 1);
           ids.push_back(text);
         }
         c["objectIds"] = ids;
       }},
      {"missing object", [](Json& c) { c["objectIds"] = Json::array({std::string(64, 'f')}); }},
      {"manifestSha256 mismatch", [](Json& c) { c["manifestSha256"] = std::string(64, '0'); }},
      {"inline with paged fields", [](Json& c) { c["objectCount"] = 1; }},
      {"paged with inline ids", [](Json& c) {
         c["inventoryId"] = "inv_" + std::string(32, 'a');
         c["objectCount"] = 4096;
         c["inventoryPages"] = 1;
         c["objectIdsSha256"] = std::string(64, 'b');
       }},
  };
  int n = 1;
  for (const Row& row : rows) {
    Json value = good;
    value["id"] = commit_id(n++);
    row.spoil(value);
    put_commit(value);
  }
  put_commit(Json{{"id", commit_id(99)}});  // unreadable, but addressable
  auto evidence = cycle();
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(evidence->rejected_recovery_points, rows.size() + 1);
  EXPECT_EQ(evidence->protected_recovery_points, 0u);
  EXPECT_TRUE(repository().commits()->empty());
  EXPECT_TRUE(staging_empty());
  EXPECT_TRUE(evidence_records().empty());
  const Json state = relay_state();
  ASSERT_EQ(state["commitRejections"].size(), rows.size() + 1);
  // The unreadable value is rejected as it is met, before the queue runs.
  EXPECT_EQ(state["commitRejections"][0]["commitId"], commit_id(99));
  EXPECT_EQ(state["commitRejections"][1].dump(),
            Json({{"commitId", commit_id(1)}, {"reason", "invalid-recovery-point"}}).dump());
}

TEST_F(ReceiveTest, BadRecordsDoNotBlockTheRest) {
  const auto point = small_point("e");
  Json misrouted = relay_object(point.manifest_id, point.objects.at(point.manifest_id), "manifest");
  misrouted["targetDeviceId"] = "dev_other_0123456789abcdef";
  put_object(misrouted, point.objects.at(point.manifest_id));
  upload_objects(point);
  put_commit(Json{{"no", "id"}});
  for (int i = 1; i <= 33; ++i) put_commit(commit_value(point, commit_id(i)));

  auto first = cycle();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->deferred_recovery_points, 2u);  // the other target's object, the value without id
  EXPECT_EQ(first->protected_recovery_points, 32u);
  auto second = cycle();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->protected_recovery_points, 1u);
  EXPECT_EQ(second->deferred_recovery_points, 2u);
  EXPECT_EQ(repository().commits()->size(), 33u);
  EXPECT_EQ(relay_state()["acks"].size(), 33u);
}

TEST_F(ReceiveTest, QueuedAcknowledgementEndsTheCycleAndTheNextOneAcknowledges) {
  const auto point = small_point("f");
  upload_objects(point);
  put_commit(commit_value(point, commit_id(1)));
  relay_->script("connect", "POST", "/v1/relay/commits/ack",
                 {{{"status", 200}, {"json", {{"commitId", commit_id(1)}, {"status", "queued"}}}}});
  auto first = cycle();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "VYR relay verification acknowledgement is invalid");
  EXPECT_EQ(repository().commits()->size(), 1u);
  ASSERT_EQ(evidence_records().size(), 1u);
  EXPECT_EQ(evidence_records()[0].ack_status, "pending");

  auto second = cycle();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->protected_recovery_points, 1u);
  EXPECT_EQ(evidence_records()[0].ack_status, "acknowledged");
  EXPECT_TRUE(staging_empty());
}

// A stop request is seen before the next object or commit, never inside
// one: the request is raised by the retry pause of the record in hand,
// which is then finished (stored and receipted, or published and
// acknowledged) before the cycle ends with nothing to report.
TEST_F(ReceiveTest, StopEndsTheCycleAfterTheRecordInHand) {
  struct Row {
    const char* name;
    bool during_commit;  // else during the second object's download
  };
  for (const Row row : {Row{"object", false}, Row{"commit", true}}) {
    SCOPED_TRACE(row.name);
    relay_->order("/reset-receive", Json::object());
    fs::remove_all(config_.repository_path);
    ASSERT_TRUE(repository::TargetRepository::open(config_.repository_path).ok());
    const std::string salt = row.name;
    const auto first = small_point(salt + "1");
    const auto second = small_point(salt + "2");
    upload_objects(first);
    upload_objects(second);
    put_commit(commit_value(first, commit_id(1)));
    put_commit(commit_value(second, commit_id(2)));
    const std::size_t objects = relay_state()["objects"].size();
    if (row.during_commit) {
      relay_->script("connect", "POST", "/v1/relay/commits/ack", {{{"status", 503}}});
    } else {
      const std::string id = relay_state()["objects"][1]["contentId"];
      relay_->script("connect", "GET", "/v1/relay/objects/" + id, {{{"status", 503}}});
    }
    std::atomic<bool> stop{false};
    auto stopped = client().receive_until_stopped(config_, secrets_, stop, [&](Ms) { stop.store(true); });
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
    EXPECT_FALSE(stopped->has_value());

    const Json state = relay_state();
    EXPECT_EQ(state["receipts"].size(), row.during_commit ? objects : 2u);
    EXPECT_EQ(state["acks"].size(), row.during_commit ? 1u : 0u);
    EXPECT_EQ(state["commits"].size(), row.during_commit ? 1u : 2u);
    EXPECT_EQ(repository().commits()->size(), row.during_commit ? 1u : 0u);
    EXPECT_TRUE(staging_empty());
    if (row.during_commit) EXPECT_EQ(evidence_records()[0].ack_status, "acknowledged");
  }
}

// A receipt goes out while the cycle stores the next object. When it fails
// for good the cycle ends with its error, and the relay hears nothing more
// of the cycle: no later receipt (the next object, stored meanwhile, stays
// listed for a later cycle), no rejection, no commit request. Nothing is
// published; the next cycle takes it all.
TEST_F(ReceiveTest, ReceiptFailingWhileTheNextObjectIsHandledEndsTheCycle) {
  struct Row {
    const char* name;
    bool next_rejected;  // else the next object is downloaded and stored
  };
  for (const Row row : {Row{"next-downloaded", false}, Row{"next-rejected", true}}) {
    SCOPED_TRACE(row.name);
    relay_->order("/reset-receive", Json::object());
    fs::remove_all(config_.repository_path);
    fs::remove(*state::evidence::default_path());
    ASSERT_TRUE(repository::TargetRepository::open(config_.repository_path).ok());
    const auto point = small_point(row.name);
    const std::string& first = point.object_ids[0];
    upload_object(first, point.objects.at(first), is_manifest(point, first) ? "manifest" : "chunk");
    const std::string unshaped(87, 'x');
    if (row.next_rejected) put_object(relay_object(std::string(64, 'e'), unshaped, "chunk"), unshaped);
    for (const auto& id : point.object_ids) {
      if (id != first) upload_object(id, point.objects.at(id), is_manifest(point, id) ? "manifest" : "chunk");
    }
    put_commit(commit_value(point, commit_id(1)));
    const std::size_t listed = relay_state()["objects"].size();
    const std::string next = point.object_ids[1];

    const Json failure = {{"status", 503}, {"body", "busy"}};
    relay_->script("connect", "POST", "/v1/relay/receipts", {failure, failure, failure, failure, failure});
    const std::size_t logged = relay_->log().size();
    const auto target = repository();
    // Only the failing receipt pauses, on the receipts' thread: before its
    // last attempt it waits until the next object is stored (and a moment
    // more, for its receipt to be queued).
    auto failed = cycle([&](Ms pause) {
      if (row.next_rejected || pause != Ms(2000)) return;
      for (int i = 0; i < 500 && !target.has_object(next); ++i) std::this_thread::sleep_for(Ms(10));
      std::this_thread::sleep_for(Ms(20));
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "VYR service request failed: VYR service returned HTTP 503");

    const Json state = relay_state();
    EXPECT_TRUE(state["receipts"].empty());
    EXPECT_EQ(state["objects"].size(), listed);
    EXPECT_TRUE(state["objectRejections"].empty());
    const Json log = relay_->log();
    for (std::size_t i = logged; i < log.size(); ++i) EXPECT_NE(log[i]["path"], "/v1/relay/commits");
    if (!row.next_rejected) EXPECT_TRUE(target.has_object(next));
    EXPECT_TRUE(repository().commits()->empty());
    EXPECT_TRUE(staging_empty());
    EXPECT_TRUE(evidence_records().empty());

    auto again = cycle();
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->ciphertext_objects_received, point.objects.size());
    EXPECT_EQ(again->rejected_ciphertext_objects, row.next_rejected ? 1u : 0u);
    EXPECT_EQ(again->protected_recovery_points, 1u);
    EXPECT_EQ(relay_state()["receipts"].size(), point.objects.size());
  }
}

// Where the repository cannot link (a file system without hard links
// answers EPERM, as link does for a folder) nothing is copied or published
// in its place: the cycle ends with the storage sentence, the commit is not
// rejected and stays for a later cycle, and the staging tree is gone.
TEST_F(ReceiveTest, StagingLinkFailureEndsTheCycleAndPublishesNothing) {
  const auto point = small_point("h");
  upload_objects(point);
  ASSERT_TRUE(cycle().ok());
  std::string chunk;
  for (const auto& id : point.object_ids) {
    if (!is_manifest(point, id)) chunk = id;
  }
  const fs::path stored = *encoded_object_path(config_.repository_path, chunk);
  ASSERT_TRUE(fs::remove(stored));
  fs::create_directory(stored);

  put_commit(commit_value(point, commit_id(1)));
  auto failed = cycle();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "VYR target storage operation failed");
  EXPECT_TRUE(repository().commits()->empty());
  EXPECT_TRUE(staging_empty());
  const Json state = relay_state();
  EXPECT_EQ(state["commits"].size(), 1u);
  EXPECT_TRUE(state["commitRejections"].empty());
  EXPECT_TRUE(state["acks"].empty());
}

TEST_F(ReceiveTest, NoRepositoryKeyEndsTheCycle) {
  const auto point = small_point("g");
  upload_objects(point);
  memory_.refuse_reads(std::string(kRepositoryAccount));
  auto evidence = cycle();
  ASSERT_FALSE(evidence.ok());
  EXPECT_EQ(relay_state()["objects"].size(), point.objects.size());
}

// A start's sweep of the staging folder removes the trees that killed
// verifications left, locked or not, and never one whose maker is alive.
TEST_F(ReceiveTest, TheStagingSweepRemovesOnlyTreesNoOneHolds) {
  auto main = repository();
  auto live = VerificationStaging::create(main, relay::system_random());
  ASSERT_TRUE(live.ok()) << live.error().message();
  test_support::write_file(live->path() / "objects/ab/x.vyrobj", "x");
  const fs::path staging = main.staging_directory();
  const fs::path unlocked = staging / ("verify-" + std::string(32, 'a'));
  const fs::path made_only = staging / ("verify-" + std::string(32, 'b'));
  test_support::write_file(unlocked / kStagingLockName, "");
  test_support::write_file(unlocked / "commits/c.json", "{}");
  fs::create_directories(made_only);
  const fs::path not_ours[] = {staging / ("verify-" + std::string(32, 'G')), staging / "verify-abc", staging / "notes"};
  for (const fs::path& p : not_ours) fs::create_directories(p);

  remove_abandoned_staging(main);
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_FALSE(fs::exists(made_only));
  EXPECT_TRUE(fs::exists(live->path() / "objects/ab/x.vyrobj"));
  for (const fs::path& p : not_ours) EXPECT_TRUE(fs::exists(p)) << p;

  // Dropped, the live tree is gone with its lock; a new one is made anew.
  const fs::path held = live->path();
  { auto dropped = std::move(live).value(); }
  EXPECT_FALSE(fs::exists(held));
  auto next = VerificationStaging::create(main, relay::system_random());
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(fs::exists(next->path() / kStagingLockName));
}

// Bytes unlike the relay's own listing are the link's fault or the relay's
// copy's, not the agent's: retried like a failed download, then left
// pending, and so is every commit naming such an object; the rest of the
// cycle goes on, and a later cycle with sound bytes publishes the point.
TEST_F(ReceiveTest, BytesUnlikeTheListingAreRetriedThenLeftPendingWithTheirCommits) {
  const auto point = small_point("m");
  const auto other = small_point("n");
  const std::string chunk_id = point.object_ids[0] == point.manifest_id ? point.object_ids[1] : point.object_ids[0];
  std::string flipped = point.objects.at(chunk_id);
  flipped[flipped.size() / 2] ^= 0x01;
  for (const auto& [id, bytes] : point.objects) {
    const std::string kind = is_manifest(point, id) ? "manifest" : "chunk";
    // Listed as the agent sent it; served damaged every time.
    put_object(relay_object(id, bytes, kind), id == chunk_id ? flipped : bytes);
  }
  upload_objects(other);
  // Once a page of another length with status 200, then right: the retry
  // takes it.
  relay_->script("connect", "GET", "/v1/relay/objects/" + other.manifest_id,
                 Json::array({{{"repeatByte", "x"}, {"repeatCount", 100}}}));
  put_commit(commit_value(point, commit_id(1)));
  put_commit(commit_value(other, commit_id(2)));

  std::vector<Ms> pauses;
  auto evidence = cycle([&](Ms pause) { pauses.push_back(pause); });
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  // Four pauses for the damaged chunk, one for the short manifest after it.
  EXPECT_EQ(pauses, (std::vector<Ms>{Ms(250), Ms(500), Ms(1000), Ms(2000), Ms(250)}));
  EXPECT_EQ(evidence->objects_left_pending, 1u);
  EXPECT_EQ(evidence->recovery_points_left_pending, 1u);
  EXPECT_EQ(evidence->rejected_ciphertext_objects, 0u);
  EXPECT_EQ(evidence->rejected_recovery_points, 0u);
  EXPECT_EQ(evidence->protected_recovery_points, 1u);
  EXPECT_EQ(evidence->ciphertext_objects_received, point.objects.size() - 1 + other.objects.size());
  EXPECT_FALSE(repository().has_object(chunk_id));
  Json state = relay_state();
  EXPECT_TRUE(state["objectRejections"].empty());
  EXPECT_TRUE(state["commitRejections"].empty());
  ASSERT_EQ(state["commits"].size(), 1u);
  EXPECT_EQ(state["commits"][0]["id"], commit_id(1));
  ASSERT_EQ(state["objects"].size(), 1u);
  EXPECT_EQ(state["objects"][0]["contentId"], chunk_id);

  // The relay's copy mended: the waiting point goes through.
  relay_->order("/reset-receive", Json::object());
  upload_object(chunk_id, point.objects.at(chunk_id), "chunk");
  put_commit(commit_value(point, commit_id(1)));
  auto later = cycle();
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->protected_recovery_points, 1u);
  EXPECT_EQ(later->objects_left_pending, 0u);
  EXPECT_EQ(repository().commits()->size(), 2u);
}

// The pending-commits answer is strict in its outer shape only: a repeated
// key inside one value spoils that value alone. A listed key given twice
// makes it unreadable (rejected by its identifier when that reads, else
// left and counted once); a repeat under a key the record does not list is
// skipped with that key.
TEST_F(ReceiveTest, RepeatedKeysSpoilOnlyTheirOwnValue) {
  const auto point = small_point("r");
  upload_objects(point);
  const std::string good = json::to_compact(commit_value(point, commit_id(1)));
  // The same commit with repeats under keys it is not read by.
  const std::string noted = R"({"note":1,"note":2,"extra":{"k":[{"x":1,"x":2}]},)" + good.substr(1);
  const std::string listed_twice =
      R"({"id":")" + commit_id(2) + R"(","createdAt":"2026-03-01T10:00:00Z","createdAt":"2026-03-02T10:00:00Z"})";
  const std::string id_twice = R"({"id":")" + commit_id(3) + R"(","id":")" + commit_id(4) + R"("})";
  const std::string answer = R"({"commits":[)" + listed_twice + "," + id_twice + "," + noted + "]}";
  relay_->script("connect", "GET", "/v1/relay/commits", Json::array({{{"body", answer}}}));

  auto evidence = cycle();
  ASSERT_TRUE(evidence.ok()) << evidence.error().message();
  EXPECT_EQ(evidence->protected_recovery_points, 1u);
  EXPECT_EQ(evidence->rejected_recovery_points, 1u);
  EXPECT_EQ(evidence->deferred_recovery_points, 1u);
  const Json state = relay_state();
  ASSERT_EQ(state["commitRejections"].size(), 1u);
  EXPECT_EQ(state["commitRejections"][0]["commitId"], commit_id(2));
  EXPECT_EQ(state["acks"].size(), 1u);

  // Outside the values the answer stays strict: the key twice at the top
  // is no answer at all.
  struct Outer {
    const char* name;
    std::string body;
  };
  for (const Outer& outer : {Outer{"commits twice", R"({"commits":[],"commits":[]})"},
                             Outer{"another key", R"({"commits":[],"more":1})"},
                             Outer{"not an array", R"({"commits":{"a":1,"a":2}})"},
                             Outer{"text after the value", R"({"commits":[]} x)"}}) {
    SCOPED_TRACE(outer.name);
    relay_->script("connect", "GET", "/v1/relay/commits", Json::array({{{"body", outer.body}}}));
    auto refused = cycle();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), "VYR service response is invalid");
  }
}

// What the relay keeps listing and this target can neither take nor refuse
// (a value nothing names, another target's object) is counted by the first
// cycle of a client that meets it and not by its later ones, so that the
// readiness it feeds returns to "ready".
TEST_F(ReceiveTest, UnaddressableRecordsAreCountedOncePerClient) {
  const auto point = small_point("u");
  Json misrouted = relay_object(point.manifest_id, point.objects.at(point.manifest_id), "manifest");
  misrouted["targetDeviceId"] = "dev_other_0123456789abcdef";
  put_object(misrouted, point.objects.at(point.manifest_id));
  put_commit(Json{{"no", "id"}});
  const TargetClient same = client();
  // A cycle that meets them and then fails reports nothing, so it does not
  // use up their one report.
  const Json busy = {{"status", 503}};
  relay_->script("connect", "GET", "/v1/relay/commits", Json::array({{{"body", R"({"commits":[{"no":"id"},{"id":")" +
                                                                             commit_id(5) + R"("}]})"}}}));
  relay_->script("connect", "POST", "/v1/relay/commits/reject", {busy, busy, busy, busy, busy});
  ASSERT_FALSE(same.receive_once_with_evidence(config_, secrets_, [](Ms) {}).ok());
  std::vector<std::uint64_t> deferred;
  for (int i = 0; i < 3; ++i) {
    auto evidence = same.receive_once_with_evidence(config_, secrets_, [](Ms) {});
    ASSERT_TRUE(evidence.ok()) << evidence.error().message();
    deferred.push_back(evidence->deferred_recovery_points);
    if (i == 1) put_commit(Json{{"another", "value"}});
  }
  EXPECT_EQ(deferred, (std::vector<std::uint64_t>{2, 0, 1}));
  // Another client (another receiver process) reports them anew.
  auto fresh = cycle();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->deferred_recovery_points, 3u);
}

}  // namespace
}  // namespace vyr::client::testing
