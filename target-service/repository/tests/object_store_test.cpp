// Storing authenticated object files and publishing commits.
#include <unistd.h>

#include <cstdlib>

#include "object_buffer.hpp"
#include "store_fixture.hpp"

namespace vyr::repository {
namespace {

using namespace testing;
using Kind = RemoteRepositoryError::Kind;

class ObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = TargetRepository::open(dir / "repo");
    ASSERT_TRUE(opened.ok());
    repo.emplace(std::move(*opened));
    point = build_point({{"a.txt", false, random_bytes(300'000, 5), 0644, 0},
                         {"b.txt", false, "bee", 0600, 0},
                         {"d", true, "", 0755, 0}},
                        "snap-store");
  }

  std::string chunk_id() const {
    for (const auto& [id, file] : point.objects) {
      if (id != point.manifest_id) return id;
    }
    return {};
  }

  // Through one scratch, as the receive cycle stores: each object is opened
  // in the buffers the ones before it (refused ones included) left behind.
  Result<void, RemoteRepositoryError> store(std::uint8_t kind, const std::string& id,
                                            const std::string& bytes) {
    return repo->store_authenticated_encoded_object(keys, kind, id, aw::sha256_hex(bytes), bytes, scratch);
  }

  TempDir dir;
  RepositoryKeys keys = repository_keys();
  StoreScratch scratch;
  aw::RecoveryPoint point;
  std::optional<TargetRepository> repo;
};

TEST_F(ObjectStore, StoresAuthenticObjectsFirstWriterWins) {
  const std::string id = chunk_id();
  const std::string& bytes = point.objects.at(id);
  ASSERT_TRUE(store(1, id, bytes).ok());
  const fs::path path = *repo->object_path(id);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(*repo->read_object_bytes(id), bytes);

  // The same content sealed again (new nonce): accepted, the first file stays.
  const auto again = build_point({{"a.txt", false, random_bytes(300'000, 5), 0644, 0},
                                  {"b.txt", false, "bee", 0600, 0},
                                  {"d", true, "", 0755, 0}},
                                 "snap-store");
  const std::string& other = again.objects.at(id);
  ASSERT_NE(other, bytes);
  ASSERT_TRUE(store(1, id, other).ok());
  EXPECT_EQ(read_file(path), bytes);

  // A stored file that no longer authenticates is repaired by the
  // authentic bytes; damaged bytes never replace anything.
  const std::string damaged = aw::flip_byte(bytes, 90);
  write_file(path, damaged);
  auto refused = store(1, id, damaged);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "remote object validation failed: content authentication failed");
  EXPECT_EQ(read_file(path), damaged);
  auto repaired = store(1, id, other);
  ASSERT_TRUE(repaired.ok()) << repaired.error().message();
  EXPECT_EQ(read_file(path), other);

  // The manifest is stored as kind 2.
  ASSERT_TRUE(store(2, point.manifest_id, point.objects.at(point.manifest_id)).ok());
}

TEST_F(ObjectStore, RefusesWhatDoesNotAuthenticate) {
  const std::string id = chunk_id();
  const std::string& bytes = point.objects.at(id);
  const std::string& manifest = point.objects.at(point.manifest_id);
  struct Case {
    const char* name;
    Result<void, RemoteRepositoryError> result;
    std::string sentence;
  };
  std::string wrong_name = id;
  wrong_name[0] = wrong_name[0] == 'a' ? 'b' : 'a';
  const Case cases[] = {
      {"digest differs",
       repo->store_authenticated_encoded_object(keys, 1, id, std::string(64, '0'), bytes),
       "remote ciphertext digest does not match"},
      {"digest text in capitals",
       repo->store_authenticated_encoded_object(keys, 1, id, std::string(64, 'A'), bytes),
       "remote repository identifier is invalid"},
      {"header names another identifier", store(1, wrong_name, bytes),
       "remote repository identifier is invalid"},
      {"chunk offered as manifest", store(2, id, bytes), "remote repository identifier is invalid"},
      {"manifest offered as chunk", store(1, point.manifest_id, manifest),
       "remote repository identifier is invalid"},
      {"truncated file", store(1, id, bytes.substr(0, 100)),
       "remote object validation failed: the protected object envelope is invalid"},
      {"tampered ciphertext", store(1, id, aw::flip_byte(bytes, 200)),
       "remote object validation failed: content authentication failed"},
      {"identifier in capitals",
       repo->store_authenticated_encoded_object(keys, 1, std::string(64, 'A'), aw::sha256_hex(bytes),
                                                bytes),
       "remote repository identifier is invalid"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().message(), c.sentence) << c.name;
  }
  EXPECT_FALSE(repo->has_object(id));
  EXPECT_FALSE(repo->has_object(point.manifest_id));
}

TEST_F(ObjectStore, CommitSnapshotSortsChecksAndWrites) {
  store_point(*repo, keys, point);
  auto ids = inventory(point);
  std::vector<std::string> shuffled(ids.rbegin(), ids.rend());
  shuffled.push_back(ids[0]);                // a duplicate
  shuffled.push_back(point.manifest_id);     // the manifest listed too
  auto c = repo->commit_snapshot("commit-0001", point.manifest_id, point.manifest_sha256, shuffled,
                                 "2026-01-02T03:04:05.5+00:00");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->object_ids, point.object_ids);
  EXPECT_EQ(read_file(dir / "repo/commits/commit-0001.json"), *serialize_commit(*c));
  EXPECT_EQ(*repo->read_commit("commit-0001"), *c);

  const std::string absent1(64, '1'), absent2(64, '2');
  struct Case {
    const char* name;
    std::string commit_id, manifest_id, digest;
    std::vector<std::string> ids;
    std::string at;
    std::string sentence;
    std::string detail;
  };
  const std::string& m = point.manifest_id;
  const std::string& d = point.manifest_sha256;
  const Case cases[] = {
      {"short commit id", "c1", m, d, ids, "2026-01-02T00:00:00Z",
       "remote repository identifier is invalid", ""},
      {"manifest id in capitals", "commit-0002", std::string(64, 'F'), d, ids,
       "2026-01-02T00:00:00Z", "remote repository identifier is invalid", ""},
      {"time not RFC 3339", "commit-0002", m, d, ids, "2026-01-02", "remote snapshot commit is invalid",
       ""},
      {"manifest missing", "commit-0002", absent1, d, ids, "2026-01-02T00:00:00Z",
       "remote snapshot references a missing object", absent1},
      {"digest differs", "commit-0002", m, std::string(64, '0'), ids, "2026-01-02T00:00:00Z",
       "remote ciphertext digest does not match", ""},
      {"manifest of kind 1", "commit-0002", ids[0], aw::sha256_hex(point.objects.at(ids[0])), ids,
       "2026-01-02T00:00:00Z", "remote snapshot commit is invalid", ""},
      {"first absent object named", "commit-0002", m, d, {ids[0], absent2, absent1},
       "2026-01-02T00:00:00Z", "remote snapshot references a missing object", absent2},
      {"object id in capitals", "commit-0002", m, d, {std::string(64, 'A')},
       "2026-01-02T00:00:00Z", "remote repository identifier is invalid", ""},
      {"more than 1,000,000 ids", "commit-0002", m, d, std::vector<std::string>(1'000'001),
       "2026-01-02T00:00:00Z", "remote snapshot commit is invalid", ""},
  };
  for (const Case& k : cases) {
    auto r = repo->commit_snapshot(k.commit_id, k.manifest_id, k.digest, k.ids, k.at);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().message(), k.sentence) << k.name;
    EXPECT_EQ(r.error().detail(), k.detail) << k.name;
  }
  EXPECT_FALSE(fs::exists(dir / "repo/commits/commit-0002.json"));
}

// A published identifier never changes its recovery point; the same point
// published again (the lost-acknowledgement path, or both programs) is fine.
TEST_F(ObjectStore, PublishedIdentifierKeepsItsRecoveryPoint) {
  store_point(*repo, keys, point);
  ASSERT_TRUE(commit_point(*repo, "commit-0001", point, "2026-01-02T00:00:00+00:00").ok());
  auto again = commit_point(*repo, "commit-0001", point, "2026-01-02T01:00:00+00:00");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(repo->read_commit("commit-0001")->committed_at, "2026-01-02T01:00:00+00:00");

  const auto other = build_point({{"x.txt", false, "another recovery point", 0644, 0}}, "snap-other");
  store_point(*repo, keys, other);
  const std::string before = read_file(dir / "repo/commits/commit-0001.json");
  auto clash = commit_point(*repo, "commit-0001", other, "2026-01-02T02:00:00+00:00");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(), "remote snapshot commit is invalid");
  EXPECT_EQ(read_file(dir / "repo/commits/commit-0001.json"), before);

  // Same manifest, one object fewer: also another recovery point.
  auto fewer = repo->commit_snapshot("commit-0001", point.manifest_id, point.manifest_sha256, {},
                                     "2026-01-02T03:00:00+00:00");
  ASSERT_FALSE(fewer.ok());
  EXPECT_EQ(read_file(dir / "repo/commits/commit-0001.json"), before);

  // A file under that name that is no commit of it (damaged, or another
  // commit's file copied there) publishes nothing and is replaced.
  for (const std::string& stale : {std::string("garbage"), before}) {
    write_file(dir / "repo/commits/commit-0002.json", stale);
    auto over = commit_point(*repo, "commit-0002", point);
    ASSERT_TRUE(over.ok()) << over.error().message();
    EXPECT_EQ(repo->read_commit("commit-0002")->commit_id, "commit-0002");
  }
}

// Runs in the traced child of the test below.
TEST(ChildProcessCommitDurability, Commit) {
  const char* root = std::getenv("VYR_STORE_CHILD_REPOSITORY");
  if (root == nullptr) GTEST_SKIP() << "runs only as a child of the durability test";
  auto repo = TargetRepository::open(root);
  ASSERT_TRUE(repo.ok());
  auto r = repo->commit_snapshot("commit-0009", std::getenv("VYR_STORE_CHILD_MANIFEST"),
                                 std::getenv("VYR_STORE_CHILD_DIGEST"), {},
                                 "2026-01-02T00:00:00Z");
  ASSERT_TRUE(r.ok()) << r.error().message();
}

// After the rename that publishes a commit, its folder is forced to disk, so
// an acknowledged recovery point survives a power cut. Seen from the system
// calls, as strace reports them.
TEST_F(ObjectStore, CommitRenameIsFollowedByAFolderSync) {
  // The install step provides strace; without it this proof is missing, not passed.
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is not installed (scripts/install-deps.sh)";
  const auto empty = build_point({{"d", true, "", 0755, 0}}, "snap-empty");
  store_point(*repo, keys, empty);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path log = dir / "trace.log";
  run_command("env VYR_STORE_CHILD_REPOSITORY='" + (dir / "repo").string() +
              "' VYR_STORE_CHILD_MANIFEST=" + empty.manifest_id +
              " VYR_STORE_CHILD_DIGEST=" + empty.manifest_sha256 +
              // The leak checker cannot run under ptrace.
              " ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -qq -e trace=openat,rename,renameat,renameat2,fsync,fdatasync -o '" +
              log.string() + "' '" + self.string() +
              "' --gtest_filter=ChildProcessCommitDurability.Commit >/dev/null 2>&1");
  ASSERT_TRUE(fs::exists(dir / "repo/commits/commit-0009.json"));
  std::vector<std::string> lines;
  {
    const std::string trace = read_file(log);
    std::size_t at = 0;
    while (at < trace.size()) {
      std::size_t nl = trace.find('\n', at);
      if (nl == std::string::npos) nl = trace.size();
      lines.push_back(trace.substr(at, nl - at));
      at = nl + 1;
    }
  }
  const std::string target = (dir / "repo/commits/commit-0009.json").string();
  const std::string folder = "\"" + (dir / "repo/commits").string() + "\"";
  std::size_t i = 0;
  while (i < lines.size() &&
         !(lines[i].find("rename") != std::string::npos &&
           lines[i].find("\"" + target + "\") = 0") != std::string::npos)) {
    ++i;
  }
  ASSERT_LT(i, lines.size()) << "no rename onto the commit file";
  // Then the folder opened as a directory and that descriptor synced.
  std::string fd;
  for (++i; i < lines.size() && fd.empty(); ++i) {
    if (lines[i].find(folder) != std::string::npos &&
        lines[i].find("O_DIRECTORY") != std::string::npos) {
      fd = lines[i].substr(lines[i].rfind(" = ") + 3);
    }
  }
  ASSERT_FALSE(fd.empty()) << "the commits folder is not opened after the rename";
  bool synced = false;
  for (; i < lines.size() && !synced; ++i) {
    synced = lines[i].find("fsync(" + fd + ")") != std::string::npos;
  }
  EXPECT_TRUE(synced) << "the commits folder is not synced after the rename";
}

// A read that finds its file longer than expected grows the buffer with the
// bytes read so far in it: they must survive the move to new memory.
TEST(ObjectBuffer, GrowsKeepingTheBytesAskedForAndNeverShrinks) {
  detail::ObjectBuffer buffer;
  buffer.grow(5000);
  for (std::size_t i = 0; i < 5000; ++i) buffer.data()[i] = static_cast<std::uint8_t>(i * 7);
  buffer.grow(3u << 20, 4000);  // past the first step of capacity: new memory
  ASSERT_EQ(buffer.size(), 3u << 20);
  for (std::size_t i = 0; i < 4000; ++i) ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>(i * 7)) << i;
  buffer.data()[(3u << 20) - 1] = 1;  // the whole size is usable
  buffer.grow(10);
  EXPECT_EQ(buffer.size(), 3u << 20);
}

}  // namespace
}  // namespace vyr::repository
