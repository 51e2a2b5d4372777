// The remote recovery points on disk: which point a whole restore may use,
// listing, browsing, verification, both restores and their edges.
#include <gtest/gtest.h>

#include "enrolled_fixture.hpp"
#include "vyr/remote/recovery_points.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using state::AgentVerificationEvidence;
using testing::EnrolledTarget;
using testing::small_tree;

constexpr const char* kSelectedGone =
    "The selected recovery point no longer has acknowledged non-empty verification evidence in this repository.";
constexpr const char* kNoneYet = "No acknowledged non-empty remote recovery point is available for a test restore yet.";
constexpr const char* kOutside = "Choose a restore destination outside the remote repository.";

repository::TargetCommit commit(const std::string& id) {
  repository::TargetCommit c;
  c.commit_id = id;
  return c;
}

// Each row gives a request and some evidence, and names the commit or the sentence that must come
// back. The winner has the latest verification time among records that are acknowledged, not
// empty, free of errors, of this repository and still listed. Times compare as text:
// `2026-01-02T09:00:00` is a prefix of `2026-01-02T09:00:00.5Z` and therefore the smaller.
TEST(AcknowledgedProtectedCommit, ChoosesByVerificationTimeAmongUsableRecords) {
  // Starts from usable evidence and lets `change` spoil one field, so a refused row shows that
  // this field alone is enough to refuse.
  const auto record = [](std::string commit, std::string at, auto change) {
    AgentVerificationEvidence e = EnrolledTarget::evidence_of(commit, at);
    change(e);
    return e;
  };
  const auto as_is = [](AgentVerificationEvidence&) {};
  // `cmt_new` stands first, so taking the first listed commit would fail the first row. The empty
  // identifier is listed too, so the row asking for "" is refused for lack of evidence and not
  // because the commit is missing.
  const std::vector<repository::TargetCommit> commits = {commit("cmt_new"), commit("cmt_old"), commit("")};
  const std::string repo = testing::kRepositoryId;
  const struct {
    const char* name;
    std::optional<std::string> requested;
    std::vector<AgentVerificationEvidence> evidence;
    std::string answer;  // the commit, or the sentence
  } rows[] = {
      {"an older point verified later wins",
       std::nullopt,
       {record("cmt_new", "2026-01-01T10:00:00Z", as_is), record("cmt_old", "2026-01-02T09:00:00Z", as_is)},
       "cmt_old"},
      {"of equal times the later record",
       std::nullopt,
       {record("cmt_old", "2026-01-02T09:00:00Z", as_is), record("cmt_new", "2026-01-02T09:00:00Z", as_is)},
       "cmt_new"},
      {"a prefix is the smaller text",
       std::nullopt,
       {record("cmt_old", "2026-01-02T09:00:00.5Z", as_is), record("cmt_new", "2026-01-02T09:00:00", as_is)},
       "cmt_old"},
      {"the requested one, though another is newer",
       std::string("cmt_new"),
       {record("cmt_new", "2026-01-01T10:00:00Z", as_is), record("cmt_old", "2026-01-02T09:00:00Z", as_is)},
       "cmt_new"},
      {"empty", std::string("cmt_new"),
       {record("cmt_new", "2026-01-01T10:00:00Z", [](auto& e) { e.protection_status = "empty"; })}, kSelectedGone},
      {"pending", std::string("cmt_new"),
       {record("cmt_new", "2026-01-01T10:00:00Z", [](auto& e) { e.ack_status = "pending"; })}, kSelectedGone},
      {"errors", std::string("cmt_new"),
       {record("cmt_new", "2026-01-01T10:00:00Z", [](auto& e) { e.errors = 1; })}, kSelectedGone},
      {"another repository", std::string("cmt_new"),
       {record("cmt_new", "2026-01-01T10:00:00Z", [](auto& e) { e.repository_id = "repo_desktop_0002"; })},
       kSelectedGone},
      {"a commit no longer listed", std::string("cmt_gone"),
       {record("cmt_gone", "2026-01-01T10:00:00Z", as_is)}, kSelectedGone},
      {"nothing requested, nothing usable",
       std::nullopt,
       {record("cmt_gone", "2026-01-01T10:00:00Z", as_is),
        record("cmt_new", "2026-01-01T10:00:00Z", [](auto& e) { e.ack_status = "pending"; })},
       kNoneYet},
      {"nothing requested, no evidence", std::nullopt, {}, kNoneYet},
      {"\"\" names a commit", std::string(""), {record("cmt_new", "2026-01-01T10:00:00Z", as_is)}, kSelectedGone},
  };
  for (const auto& row : rows) {
    auto chosen = acknowledged_protected_commit(row.requested, repo, commits, row.evidence);
    EXPECT_EQ(chosen ? *chosen : chosen.error(), row.answer) << row.name;
  }
}

class RemoteRecoveryPoints : public EnrolledTarget {
 protected:
  // For calls that must fail. An unexpected success records a failure and returns an empty string,
  // because a success has no error to read, and the caller's comparison then fails as well.
  std::string error_of_restore(const std::string& destination, std::optional<std::string> commit = std::nullopt) {
    auto restored = restore_remote_snapshot(config_path(), secrets_, commit, destination);
    EXPECT_FALSE(restored.ok()) << *restored;
    return restored ? std::string() : restored.error();
  }
  std::string error_of_entry(const std::string& destination, const std::string& path = "readme") {
    auto restored = restore_remote_snapshot_entry(config_path(), secrets_, "cmt_point_1", path, destination);
    EXPECT_FALSE(restored.ok()) << *restored;
    return restored ? std::string() : restored.error();
  }
  // Stores the evidence a whole restore looks for; publishing a point does not do that by itself.
  void acknowledge(const std::string& commit_id, const std::string& at) {
    ASSERT_TRUE(state::evidence::save_latest(evidence_path(), evidence_of(commit_id, at)).ok());
  }
};

TEST_F(RemoteRecoveryPoints, ListBrowseVerifyAndRestore) {
  publish("cmt_point_1", small_tree("1"), "2026-01-02T03:05:00+00:00");
  publish("cmt_point_2", small_tree("two"), "2026-01-03T03:05:00+00:00");
  // The older point alone is acknowledged, so the newest point and the restorable one differ, and
  // the calls below show which of them a command takes when none is named.
  acknowledge("cmt_point_1", "2026-01-04T00:00:00Z");

  auto listed = list_remote_snapshots(config_path(), secrets_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].commit_id, "cmt_point_2");
  EXPECT_EQ((*listed)[1].files, 3u);
  // The tag passed to small_tree ends up in the contents, so sizes differ by point: 3008 bytes
  // here with "1", 3012 below with "two".
  EXPECT_EQ((*listed)[1].plaintext_bytes, 3008u);

  auto top = list_remote_snapshot_entries(config_path(), secrets_, "cmt_point_1", "");
  ASSERT_TRUE(top.ok()) << top.error();
  // The point holds three files, yet the top has two entries, because a listing shows one folder
  // level and `docs` counts as one.
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].relative_path, "docs");
  auto docs = list_remote_snapshot_entries(config_path(), secrets_, "cmt_point_1", "docs");
  ASSERT_TRUE(docs.ok()) << docs.error();
  EXPECT_EQ(docs->size(), 2u);

  // No point named: the newest commit; nothing is stored.
  const std::string evidence_before = test_support::read_file(evidence_path());
  // 1,767,225,600 s after the epoch is 2026-01-01T00:00:00 UTC, the time the verification record
  // must carry. The same clock later puts both whole restores into the same second.
  time::FixedClock clock(time::to_time_point(time::Instant(1'767'225'600, 0)));
  auto verified = verify_remote_snapshot(config_path(), secrets_, std::nullopt, clock);
  ASSERT_TRUE(verified.ok()) << verified.error();
  EXPECT_EQ(*verified, (core::VerificationRecord{"cmt_point_2", {"cmt_point_2"}, "2026-01-01T00:00:00+00:00", 3,
                                                 3012, 0}));
  EXPECT_EQ(test_support::read_file(evidence_path()), evidence_before);

  // The whole restore takes the acknowledged point, not the newest.
  const fs::path into = place("restores");
  auto whole = restore_remote_snapshot(config_path(), secrets_, std::nullopt, into.string(), clock);
  ASSERT_TRUE(whole.ok()) << whole.error();
  const fs::path folder = fs::path(*whole);
  EXPECT_EQ(folder.parent_path(), into);
  EXPECT_EQ(test_support::read_file(folder / "docs" / "a.txt"), "alpha 1");
  // `stat -c %a` prints the mode in octal with a newline; the folder's 0750 must survive the
  // restore.
  EXPECT_EQ(test_support::run_command("stat -c %a '" + (folder / "docs").string() + "'"), "750\n");

  // Of two restores in one second the second finds the folder written.
  EXPECT_EQ(restore_remote_snapshot(config_path(), secrets_, std::nullopt, into.string(), clock).error(),
            "remote restore path is unsafe");

  // An entry restore needs no evidence; paths only match manifest entries.
  const fs::path entries = place("entries");
  // `cmt_point_2` has no evidence, so a whole restore of it would be refused, while a single entry
  // is let through.
  auto entry = restore_remote_snapshot_entry(config_path(), secrets_, "cmt_point_2", "docs", entries.string(), clock);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(test_support::read_file(fs::path(*entry) / "docs" / "a.txt"), "alpha two");
  EXPECT_FALSE(fs::exists(fs::path(*entry) / "readme"));
  const fs::path nothing = place("nothing");
  // `docs/../readme` would reach an existing entry if it were normalised. It is refused because
  // the text itself matches no manifest path.
  for (const char* path : {"../x", "/etc", "/etc/passwd", "docs/../readme", "missing"}) {
    EXPECT_EQ(error_of_entry(nothing.string(), path), "remote restore path is unsafe") << path;
  }
  // Not even an empty restore folder may remain after a refusal.
  EXPECT_TRUE(fs::is_empty(nothing));
}

TEST_F(RemoteRecoveryPoints, TheEdgesOfTheCommands) {
  publish("cmt_point_1", small_tree("1"));
  const fs::path somewhere = place("somewhere");

  // Inside the repository, the repository itself, through a link to it or
  // a stored path with "..": refused. Containing it: accepted.
  fs::create_directory_symlink(repository(), dir_.path() / "alias");
  // The point has no evidence, yet the whole restore answers with the location sentence, so the
  // destination is judged before a point is chosen.
  for (const fs::path& destination : {repository(), repository() / "commits", dir_.path() / "alias"}) {
    EXPECT_EQ(error_of_restore(destination.string()), kOutside) << destination;
    EXPECT_EQ(error_of_entry(destination.string()), kOutside) << destination;
  }
  // Now the stored repository path is the link and the destination the real folder, the reverse of
  // the case above; both sides have to be resolved before they are compared.
  enrol(dir_.path() / "alias");
  EXPECT_EQ(error_of_entry(repository().string()), kOutside);
  // `somewhere/..` leads back to the temporary folder, so this names the same repository by
  // another text.
  enrol(somewhere / ".." / "repository");
  EXPECT_EQ(error_of_entry(repository().string()), kOutside);
  auto beside = restore_remote_snapshot_entry(config_path(), secrets_, "cmt_point_1", "readme", dir_.path().string());
  ASSERT_TRUE(beside.ok()) << beside.error();
  EXPECT_EQ(fs::path(*beside).parent_path(), dir_.path());

  // A destination through a link answers the resolved path.
  enrol(repository());
  fs::create_directory_symlink(somewhere, dir_.path() / "link");
  auto linked =
      restore_remote_snapshot_entry(config_path(), secrets_, "cmt_point_1", "readme", (dir_.path() / "link").string());
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(fs::path(*linked).parent_path(), somewhere);

  // The identifier rule, and "" is not none.
  EXPECT_EQ(verify_remote_snapshot(config_path(), secrets_, std::string("")).error(),
            "remote repository identifier is invalid");
  // An empty string counts as a named point, hence the sentence for a selected point and not the
  // one for none yet.
  EXPECT_EQ(error_of_restore(place("d1").string(), std::string("")), kSelectedGone);

  // A 31-byte key is refused by the store's reader.
  platform::MemorySecretStore short_store;
  client::TargetSecretStore short_secrets(short_store);
  const std::vector<std::uint8_t> short_key(31, 0x6b);
  // The key goes straight into the underlying store under the service name that the reader uses,
  // so its length is first judged when it is read.
  ASSERT_TRUE(short_store.add(short_secrets.service(), "repository-root-secret", short_key).ok());
  EXPECT_EQ(list_remote_snapshots(config_path(), short_secrets).error(),
            "An VYR target item in the system keyring has an invalid length");

  // An unrelated malformed commit fails the verification of a valid one.
  test_support::write_file(repository() / "commits" / "cmt_broken_1.json", "{");
  auto broken = verify_remote_snapshot(config_path(), secrets_, std::string("cmt_point_1"));
  ASSERT_FALSE(broken.ok());
  // Verifying one point also reads the metadata of the other commits. The check is on the start of
  // the text because details may follow.
  EXPECT_TRUE(broken.error().starts_with("remote repository metadata is invalid")) << broken.error();
}

TEST_F(RemoteRecoveryPoints, AnEmptyOrMissingRepository) {
  EXPECT_TRUE(list_remote_snapshots(config_path(), secrets_)->empty());
  // Verification looks for a commit and the whole restore for evidence, so an empty repository
  // gives them different sentences, while listing simply succeeds with nothing.
  EXPECT_EQ(verify_remote_snapshot(config_path(), secrets_, std::nullopt).error(),
            "No remote recovery point is available yet.");
  EXPECT_EQ(error_of_restore(place("d").string()), kNoneYet);

  // A repository folder that is not there (a drive not mounted) is never
  // made anew: every command fails and nothing is created.
  fs::remove_all(repository());
  const std::string io = "remote repository I/O failed";
  EXPECT_EQ(list_remote_snapshots(config_path(), secrets_).error(), io);
  EXPECT_EQ(list_remote_snapshot_entries(config_path(), secrets_, "cmt_point_1", "").error(), io);
  EXPECT_EQ(verify_remote_snapshot(config_path(), secrets_, std::nullopt).error(), io);
  // The destination exists and is a folder outside the repository, so the I/O error comes from the
  // repository alone.
  EXPECT_EQ(error_of_restore(place("e").string()), io);
  EXPECT_EQ(error_of_entry(place("e").string()), io);
  EXPECT_FALSE(fs::exists(repository()));

  // Not enrolled: the destination is judged first.
  fs::remove(config_path());
  const std::string storage = "VYR target storage operation failed";
  // With the configuration gone as well, a bad destination still gets its own sentence; a good one
  // is needed to reach the storage error.
  EXPECT_EQ(error_of_restore((dir_.path() / "missing").string()),
            "The selected remote restore destination is no longer available.");
  test_support::write_file(dir_.path() / "file", "x");
  EXPECT_EQ(error_of_entry((dir_.path() / "file").string()),
            "The selected remote restore destination is not a folder.");
  EXPECT_EQ(error_of_restore(place("f").string()), storage);
  EXPECT_EQ(error_of_entry(place("f").string()), storage);
  EXPECT_EQ(list_remote_snapshots(config_path(), secrets_).error(), storage);
  EXPECT_EQ(list_remote_snapshot_entries(config_path(), secrets_, "cmt_point_1", "").error(), storage);
  EXPECT_EQ(verify_remote_snapshot(config_path(), secrets_, std::nullopt).error(), storage);
  EXPECT_TRUE(fs::is_empty(place("f")));
}

}  // namespace
}  // namespace vyr::remote
