// The remote replica: where it is recorded, its settings file and reader,
// the copies and their evidence, and what a sync refuses.
#include <gtest/gtest.h>

#include "enrolled_fixture.hpp"
#include "vyr/remote/replica.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::small_tree;

class RemoteReplica : public testing::EnrolledTarget {
 protected:
  fs::path settings_path() const { return *remote_replica_path(); }
  // Reduces the sync's result to its settings, so the healed count is not visible to the tests of
  // this fixture.
  Result<RemoteReplicaSettings, std::string> sync() {
    auto synced = sync_remote_replica(settings_path(), config_path(), secrets_);
    if (!synced) return err(std::move(synced).error());
    return std::move(synced->settings);
  }
  // diff prints nothing and exits with 0 only when the trees match, so the result is exactly
  // "same\n" then; otherwise the differences themselves show up in the failed comparison. Links
  // are compared as links, not by what they point to.
  std::string same_bytes(const fs::path& a, const fs::path& b) {
    return test_support::run_command("diff -r --no-dereference '" + a.string() + "' '" + b.string() +
                                     "' && echo same");
  }
};

TEST_F(RemoteReplica, ConfigureSyncAndSyncAgain) {
  publish("cmt_point_1", small_tree("1"));
  publish("cmt_point_2", small_tree("2"), "2026-01-03T00:00:00+00:00");
  const fs::path drive = place("drive");
  // Configuring through a link must record the real folder: the destination expected below is
  // built from drive, not from drive-link.
  fs::create_directory_symlink(drive, dir_.path() / "drive-link");

  auto configured = configure_remote_replica((dir_.path() / "drive-link").string());
  ASSERT_TRUE(configured.ok()) << configured.error();
  const std::string replica = (drive / "VYR Remote Target Replica").string();
  EXPECT_EQ(configured->destination, replica);
  EXPECT_EQ(json::to_compact(configured->to_json()),
            "{\"schema\":\"vyr.remote-replica-settings.v1\",\"destination\":\"" + replica +
                "\",\"lastReplication\":null}");
  // The file form is indented by two spaces and has no newline at the end, unlike the one-line
  // compact form above.
  EXPECT_EQ(test_support::read_file(settings_path()), "{\n  \"schema\": \"vyr.remote-replica-settings.v1\",\n"
                                                      "  \"destination\": \"" + replica +
                                                      "\",\n  \"lastReplication\": null\n}");
  // Configuring only records the destination; the folder first appears with a sync.
  EXPECT_FALSE(fs::exists(replica));

  auto first = sync();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->last_replication);
  EXPECT_GT(first->last_replication->copied_files, 0u);
  EXPECT_EQ(first->last_replication->recovery_points, 2u);
  EXPECT_EQ(same_bytes(repository() / "objects", fs::path(replica) / "objects"), "same\n");
  EXPECT_EQ(same_bytes(repository() / "commits", fs::path(replica) / "commits"), "same\n");
  auto stored = parse_remote_replica_settings(test_support::read_file(settings_path()));
  ASSERT_TRUE(stored.ok()) << stored.error();
  // What the sync returns and what it stored must be the same record.
  EXPECT_EQ(*stored, *first);

  auto second = sync();
  ASSERT_TRUE(second.ok()) << second.error();
  // The copy counts are those of the latest run and not a running total, while the recovery points
  // count what the replica holds: 0 files and 0 bytes, but still 2 points.
  EXPECT_EQ(second->last_replication->copied_files, 0u);
  EXPECT_EQ(second->last_replication->copied_bytes, 0u);
  EXPECT_EQ(second->last_replication->recovery_points, 2u);

  // Configuring again drops the evidence.
  auto again = configure_remote_replica(drive.string());
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->last_replication);
  EXPECT_FALSE(parse_remote_replica_settings(test_support::read_file(settings_path()))->last_replication);
}

TEST_F(RemoteReplica, WhatASyncRefuses) {
  publish("cmt_point_1", small_tree("1"));
  // Nothing has been configured yet, so the system's error for the absent settings file comes
  // through as it is.
  EXPECT_EQ(sync().error(), "No such file or directory (os error 2)");

  // The repository's own folder is accepted here and refused at the sync;
  // its parent gives a replica beside it, which copies.
  ASSERT_TRUE(configure_remote_replica(repository().string()).ok());
  // The replica folder would lie inside the repository, and the sync would be copying the
  // repository into itself.
  EXPECT_EQ(sync().error(), "Choose a remote replica outside the primary target repository.");
  // Also when the configuration keeps the repository through a link.
  fs::create_directory_symlink(repository(), dir_.path() / "alias");
  // The configured path is now the link while the destination still names the real folder, so
  // comparing the two as plain text would miss the overlap.
  enrol(dir_.path() / "alias");
  EXPECT_EQ(sync().error(), "Choose a remote replica outside the primary target repository.");
  enrol(repository());
  ASSERT_TRUE(configure_remote_replica(dir_.path().string()).ok());
  ASSERT_TRUE(sync().ok());
  // A good record with evidence, used below as the base for the edited file and as the state that
  // a failed sync must preserve.
  const std::string copied = test_support::read_file(settings_path());

  // A destination edited into a relative path is refused by the copy.
  Json edited = Json::parse(copied);
  edited["destination"] = "replica";
  test_support::write_file(settings_path(), json::to_file_form(edited));
  EXPECT_EQ(sync().error(), "remote restore path is unsafe");
  // A relative destination would resolve against the working directory of the test, so that is
  // where a stray copy would show.
  EXPECT_FALSE(fs::exists("replica"));

  // The repository folder gone (a drive not mounted): nothing is copied and
  // the evidence stays.
  test_support::write_file(settings_path(), copied);
  fs::remove_all(repository());
  EXPECT_EQ(sync().error(), "remote repository I/O failed");
  // The sync must not create an empty repository where the real one is absent.
  EXPECT_FALSE(fs::exists(repository()));
  EXPECT_EQ(test_support::read_file(settings_path()), copied);

  // Not enrolled: configuring still works, the sync does not.
  fs::remove(config_path());
  // Configuring needs no enrolment, so it is the sync that reports the absent configuration.
  ASSERT_TRUE(configure_remote_replica(place("other").string()).ok());
  EXPECT_EQ(sync().error(), "VYR target storage operation failed");
}

TEST(RemoteReplicaSettingsReader, AcceptsOnlyTheRecord) {
  const std::string evidence =
      "{\"copiedFiles\":1,\"copiedBytes\":2,\"recoveryPoints\":3,\"completedAt\":\"2026-01-01T00:00:00+00:00\"}";
  // Left without its closing brace so that each case can add members or end the object itself.
  const std::string head = "{\"schema\":\"vyr.remote-replica-settings.v1\",\"destination\":\"/r\"";
  auto none = parse_remote_replica_settings(head + "}");
  ASSERT_TRUE(none.ok());
  // An absent lastReplication reads the same as a null one: no evidence.
  EXPECT_FALSE(none->last_replication);
  // Whitespace around the record is accepted, while any other trailing text is refused, as the
  // "}x" case below shows.
  auto some = parse_remote_replica_settings(" " + head + ",\"lastReplication\":" + evidence + "}\n");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->last_replication->recovery_points, 3u);
  // The destination is not judged by the reader.
  EXPECT_TRUE(
      parse_remote_replica_settings("{\"destination\":\"\",\"schema\":\"vyr.remote-replica-settings.v1\"}").ok());

  // In order: another schema version, an unknown key, a repeated key, no destination, trailing
  // text, evidence with keys left out, evidence that is not an object, a schema that is not a
  // string, and a document that is not an object.
  for (const std::string& text : {
           std::string("{\"schema\":\"vyr.remote-replica-settings.v2\",\"destination\":\"/r\"}"),
           head + ",\"note\":1}",
           head + ",\"destination\":\"/s\"}",
           std::string("{\"schema\":\"vyr.remote-replica-settings.v1\"}"),
           head + "}x",
           head + ",\"lastReplication\":{\"copiedFiles\":1}}",
           head + ",\"lastReplication\":[]}",
           std::string("{\"schema\":1,\"destination\":\"/r\"}"),
           std::string("[]"),
       }) {
    auto read = parse_remote_replica_settings(text);
    ASSERT_FALSE(read.ok()) << text;
    // Each malformed text gives the same message, so a caller cannot tell from it which rule was
    // broken.
    EXPECT_EQ(read.error(), "VYR remote replica settings are invalid.") << text;
  }
}

}  // namespace
}  // namespace vyr::remote
