// One recovery point from the agent-side writer, end to end: store, commit,
// list, browse, verify, restore (as an unprivileged user, so permission bits
// really apply) and replicate.
#include <unistd.h>

#include <cstdlib>

#include "store_fixture.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/time.hpp"

namespace vyr::repository {
namespace {

using namespace testing;

// The tree an agent backs up, read-only folders included. Folder modes are
// set last, deepest first, as root can write into them anyway.
std::vector<aw::SourceEntry> make_source(const fs::path& src) {
  write_file(src / "Documents/report.tar.gz", random_bytes(700'000, 1), 0644);
  write_file(src / "Documents/empty.txt", "", 0640);
  write_file(src / "Documents/ReadOnly/locked.txt", random_bytes(1000, 2), 0444);
  write_file(src / "Documents/ReadOnly/Inner/note.md", "note\n", 0600);
  write_file(src / ".profile", "export A=1\n", 0600);
  write_file(src / "Private/secret.txt", random_bytes(300'000, 3), 0400);
  write_file(src / "a/b", "b", 0644);
  write_file(src / "a0", "a0", 0644);
  write_file(src / "bin/tool", random_bytes(5000, 4), 0755);
  ::chmod((src / "Documents/ReadOnly/Inner").c_str(), 0500);
  ::chmod((src / "Documents/ReadOnly").c_str(), 0555);
  ::chmod((src / "Documents").c_str(), 0755);
  ::chmod((src / "Private").c_str(), 0700);
  ::chmod((src / "a").c_str(), 0750);
  ::chmod((src / "bin").c_str(), 0755);
  return read_source_tree(src);
}

std::vector<std::string> names(const std::vector<RemoteSnapshotEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.kind + ":" + e.name);
  return out;
}

std::string only_lines_under(const std::string& listing, const std::string& prefix) {
  std::string out;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    std::string line = listing.substr(start, nl - start);
    std::size_t path_at = line.find(' ', line.find(' ') + 1) + 1;
    if (line.compare(path_at, prefix.size(), prefix) == 0) out += line + "\n";
    start = nl + 1;
  }
  return out;
}

std::uint64_t sum_of_file_sizes(const fs::path& dir, std::uint64_t* count) {
  const std::string out = run_command("cd '" + dir.string() +
                                      "' && find objects commits -type f -printf '%s\\n'");
  std::uint64_t total = 0;
  *count = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    total += std::stoull(out.substr(start, nl - start));
    ++*count;
    start = nl + 1;
  }
  return total;
}

// Runs inside the unprivileged child (see RoundTrip below).
TEST(ChildProcessRoundTrip, RestoreAsUnprivilegedUser) {
  const char* repo_path = std::getenv("VYR_STORE_CHILD_REPOSITORY");
  if (repo_path == nullptr) GTEST_SKIP() << "runs only as the round trip's child";
  ASSERT_NE(::geteuid(), 0u);
  const fs::path dest = std::getenv("VYR_STORE_CHILD_DESTINATION");
  const std::string commit = std::getenv("VYR_STORE_CHILD_COMMIT");
  auto repo = TargetRepository::open(repo_path);
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  auto keys = repository_keys();

  auto whole = repo->restore_snapshot(commit, keys, dest / "whole");
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole->files, 9u);
  EXPECT_EQ(whole->directories, 6u);
  EXPECT_EQ(whole->bytes, 700'000u + 1000 + 5 + 11 + 300'000 + 1 + 2 + 5000);

  auto folder = repo->restore_snapshot_entry(commit, "Documents/ReadOnly", keys, dest / "one");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(*folder, (RestoreSummary{commit, 2, 2, 1005}));

  // The restore folder exists and is empty: a single file goes in too.
  fs::create_directory(dest / "file");
  auto file = repo->restore_snapshot_entry(commit, "Documents/report.tar.gz", keys, dest / "file");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(*file, (RestoreSummary{commit, 1, 0, 700'000}));
}

class RoundTrip : public ::testing::Test {
 protected:
  TempDir dir;
  RepositoryKeys keys = repository_keys();
};

TEST_F(RoundTrip, StoreCommitListBrowseVerifyRestoreReplicate) {
  const auto entries = make_source(dir / "source");
  const ExpectedCounts expected = expected_counts(entries);
  ASSERT_EQ(expected.files, 9u);
  ASSERT_EQ(expected.directories, 6u);
  ASSERT_EQ(expected.chunks, 11u);

  auto opened = TargetRepository::open(dir / "repo");
  ASSERT_TRUE(opened.ok());
  const TargetRepository& repo = *opened;

  // Two recovery points of the same tree: a whole manifest and a segmented one.
  const auto point1 = build_point(entries, "snap-1");
  const auto point2 = build_point(entries, "snap-2", 200, "2026-01-03T00:00:00Z");
  ASSERT_GT(point2.segment_ids.size(), 3u);
  store_point(repo, keys, point1);
  store_point(repo, keys, point2);
  auto c1 = commit_point(repo, "commit-0001", point1);
  ASSERT_TRUE(c1.ok()) << c1.error().message();
  EXPECT_EQ(c1->object_ids, point1.object_ids);
  auto c2 = commit_point(repo, "commit-0002", point2, "2026-01-03T00:01:00+00:00");
  ASSERT_TRUE(c2.ok()) << c2.error().message();

  // List: latest first, manifest times, counts from the source.
  auto listed = repo.commits();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].commit_id, "commit-0002");
  auto summaries = repo.snapshot_summaries(keys);
  ASSERT_TRUE(summaries.ok()) << summaries.error().message();
  ASSERT_EQ(summaries->size(), 2u);
  EXPECT_EQ(vyr::json::to_compact((*summaries)[1].to_json()),
            "{\"commitId\":\"commit-0001\",\"createdAt\":\"2026-01-02T03:04:05Z\",\"files\":9,"
            "\"directories\":6,\"plaintextBytes\":" +
                std::to_string(expected.bytes) + "}");
  EXPECT_EQ((*summaries)[0].created_at, "2026-01-03T00:00:00Z");

  // Browse.
  auto top = repo.snapshot_entries("commit-0001", "", keys);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(names(*top), (std::vector<std::string>{"directory:Documents", "directory:Private",
                                                   "directory:a", "directory:bin",
                                                   "file:.profile", "file:a0"}));
  auto docs = repo.snapshot_entries("commit-0002", "Documents", keys);
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(names(*docs), (std::vector<std::string>{"directory:ReadOnly", "file:empty.txt",
                                                    "file:report.tar.gz"}));
  const auto& report = (*docs)[2];
  EXPECT_EQ(report.relative_path, "Documents/report.tar.gz");
  EXPECT_EQ(report.plaintext_bytes, 700'000u);
  std::int64_t mtime = 0;
  for (const auto& e : entries) {
    if (e.path == "Documents/report.tar.gz") mtime = e.modified_unix_nanos;
  }
  EXPECT_EQ(vyr::json::to_compact(report.to_json()),
            "{\"relativePath\":\"Documents/report.tar.gz\",\"name\":\"report.tar.gz\","
            "\"kind\":\"file\",\"plaintextBytes\":700000,\"modifiedUnixNanos\":" +
                std::to_string(mtime) + "}");
  for (const char* unsafe : {"/Documents", "../x", "./Documents", "Documents/../a"}) {
    auto r = repo.snapshot_entries("commit-0001", unsafe, keys);
    ASSERT_FALSE(r.ok()) << unsafe;
    EXPECT_EQ(r.error().message(), "remote restore path is unsafe") << unsafe;
  }
  for (const char* none : {"Documents/", "Documents/./ReadOnly", "Documents/report.tar.gz", "zzz"}) {
    auto r = repo.snapshot_entries("commit-0001", none, keys);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_TRUE(r->empty()) << none;
  }

  // Verify both, with exact counts.
  for (const char* id : {"commit-0001", "commit-0002"}) {
    auto v = repo.verify_snapshot(id, keys);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(*v, (SnapshotVerification{id, expected.files, expected.directories, expected.chunks,
                                        expected.bytes, 0}));
  }

  // Restore as an unprivileged user in a folder that user owns.
  const fs::path dest = dir / "restored";
  fs::create_directories(dest);
  // A copy of this test program, so that the user needs no access to the
  // build folder.
  const fs::path self = dir / "child-tests";
  fs::copy_file("/proc/self/exe", self);
  ::chmod(self.c_str(), 0755);
  run_command("chown -R 65534:65534 '" + dir.path().string() + "'");
  ::chmod(dir.path().c_str(), 0755);
  const std::string out = run_command(
      "env VYR_STORE_CHILD_REPOSITORY='" + (dir / "repo").string() +
      "' VYR_STORE_CHILD_DESTINATION='" + dest.string() +
      "' VYR_STORE_CHILD_COMMIT=commit-0001 setpriv --reuid=65534 --regid=65534 --clear-groups '" +
      self.string() + "' --gtest_filter=ChildProcessRoundTrip.RestoreAsUnprivilegedUser 2>&1");
  ASSERT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

  // Byte for byte and mode for mode, as find and diff see them.
  const std::string source_listing = tree_listing(dir / "source");
  EXPECT_EQ(tree_listing(dest / "whole"), source_listing);
  EXPECT_TRUE(trees_have_same_bytes(dir / "source", dest / "whole"));
  EXPECT_NE(source_listing.find("d 555 Documents/ReadOnly\n"), std::string::npos);
  EXPECT_EQ(only_lines_under(tree_listing(dest / "one"), "Documents/"),
            only_lines_under(source_listing, "Documents/ReadOnly"));
  EXPECT_TRUE(fs::is_directory(dest / "one/Documents"));
  EXPECT_TRUE(trees_have_same_bytes(dir / "source/Documents/ReadOnly", dest / "one/Documents/ReadOnly"));
  EXPECT_EQ(run_command("cd '" + (dest / "file").string() + "' && find . -type f"),
            "./Documents/report.tar.gz\n");
  EXPECT_EQ(read_file(dest / "file/Documents/report.tar.gz"),
            read_file(dir / "source/Documents/report.tar.gz"));

  // Replicate twice: the second run copies nothing.
  write_file(dir / "repo/staging/work-file", "not replicated");
  std::uint64_t files = 0;
  const std::uint64_t bytes = sum_of_file_sizes(dir / "repo", &files);
  auto first = repo.replicate_to(dir / "replica");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->copied_files, files);
  EXPECT_EQ(first->copied_bytes, bytes);
  EXPECT_EQ(first->recovery_points, 2u);
  EXPECT_TRUE(vyr::time::parse_rfc3339(first->completed_at).ok());
  EXPECT_NE(first->completed_at.find("+00:00"), std::string::npos);
  EXPECT_EQ(mode_of(dir / "replica"), 0700u);
  EXPECT_FALSE(fs::exists(dir / "replica/staging/work-file"));
  auto second = repo.replicate_to(dir / "replica");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->copied_files, 0u);
  EXPECT_EQ(second->copied_bytes, 0u);
  EXPECT_EQ(second->recovery_points, 2u);

  // The replica is a repository that verifies on its own.
  auto replica = TargetRepository::open(dir / "replica");
  ASSERT_TRUE(replica.ok());
  auto again = replica->verify_snapshot("commit-0002", keys);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->chunks, expected.chunks);

  auto evidence = ReplicationEvidence::from_json(second->to_json());
  ASSERT_TRUE(evidence.ok());
  EXPECT_EQ(*evidence, *second);
}

}  // namespace
}  // namespace vyr::repository
