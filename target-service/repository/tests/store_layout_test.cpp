// The repository layout, commit files and the atomic write, without objects.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "vyr/common/json.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::repository {
namespace {

namespace fs = std::filesystem;
using vyr::test_support::mode_of;
using vyr::test_support::read_file;
using vyr::test_support::run_command;
using vyr::test_support::TempDir;
using vyr::test_support::write_file;
using Kind = RemoteRepositoryError::Kind;

const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

std::string commit_text(const std::string& id, const std::string& at,
                        std::vector<std::string> ids = {kA, kB}) {
  TargetCommit c{"vyr.target-commit.v1", id, kA, kC, std::move(ids), at};
  return *serialize_commit(c);
}

TargetRepository open_repo(const fs::path& root) {
  auto r = TargetRepository::open(root);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(*r);
}

TEST(StoreLayout, OpenCreatesFoldersAndNarrowsRoot) {
  TempDir dir;
  const fs::path root = dir / "deep/repo";
  auto repo = open_repo(root);
  EXPECT_EQ(repo.root(), root);
  for (const char* sub : {"objects", "commits", "staging"}) {
    EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
  }
  EXPECT_EQ(mode_of(root), 0700u);
  ::chmod(root.c_str(), 0755);
  open_repo(root);
  EXPECT_EQ(mode_of(root), 0700u);

  // A root path that is a regular file cannot be opened.
  write_file(dir / "file", "x");
  auto bad = TargetRepository::open(dir / "file");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "remote repository I/O failed");
}

TEST(StoreLayout, IdentifierRules) {
  TempDir dir;
  auto repo = open_repo(dir / "repo");
  struct Case {
    std::string id;
    bool valid;
  };
  const Case commits[] = {
      {std::string(7, 'a'), false}, {std::string(8, 'a'), true},  {std::string(80, 'Z'), true},
      {std::string(81, 'a'), false}, {"commit/01", false},         {"commit.01", false},
      {"commit-_09AZaz", true},      {"commit 01", false},         {"comm\xc3\xa9t01", false},
  };
  for (const Case& c : commits) {
    auto p = repo.commit_path(c.id);
    EXPECT_EQ(p.ok(), c.valid) << c.id;
    if (p.ok()) {
      EXPECT_EQ(*p, dir / "repo/commits" / (c.id + ".json"));
    } else {
      EXPECT_EQ(p.error().message(), "remote repository identifier is invalid");
    }
  }
  auto obj = repo.object_path(kA);
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(*obj, dir / "repo/objects/aa" / (kA + ".vyrobj"));
  std::string upper = kA;
  upper[5] = 'A';
  EXPECT_FALSE(repo.object_path(upper).ok());
  EXPECT_FALSE(repo.object_path(kA.substr(1)).ok());

  // has_object: a regular file (links followed), never for a bad identifier.
  write_file(*repo.object_path(kB), "x");
  EXPECT_TRUE(repo.has_object(kB));
  EXPECT_FALSE(repo.has_object(kA));
  EXPECT_FALSE(repo.has_object(std::string(64, 'B')));
  fs::create_directories(*repo.object_path(kC));
  EXPECT_FALSE(repo.has_object(kC));

  auto missing = repo.read_object_bytes(kA);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), Kind::MissingObject);
  EXPECT_EQ(missing.error().detail(), kA);
  EXPECT_EQ(missing.error().message(), "remote snapshot references a missing object");
  auto folder = repo.read_object_bytes(kC);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind(), Kind::Io);
}

// The file is written member by member; it must be the whole record's
// compact form to the byte, escapes included.
TEST(CommitFile, WrittenAsTheRecordsCompactForm) {
  using vyr::json::Json;
  for (const std::vector<std::string>& ids :
       {std::vector<std::string>{}, std::vector<std::string>{kA}, std::vector<std::string>{kA, kB, "q\"\\\n\xC3\xA9"}}) {
    TargetCommit c;
    c.schema = "vyr.target-commit.v1";
    c.commit_id = "commit-\"0001\"";
    c.manifest_id = kA;
    c.manifest_sha256 = kC;
    c.object_ids = ids;
    c.committed_at = "2026-01-02T03:04:05+00:00\x01";
    Json j = Json::object();
    j["schema"] = c.schema;
    j["commitId"] = c.commit_id;
    j["manifestId"] = c.manifest_id;
    j["manifestSha256"] = c.manifest_sha256;
    j["objectIds"] = c.object_ids;
    j["committedAt"] = c.committed_at;
    auto text = serialize_commit(c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, vyr::json::to_compact(j));
  }
}

TEST(CommitFile, ParseAndValidate) {
  const std::string invalid_commit = "remote snapshot commit is invalid";
  const std::string invalid_id = "remote repository identifier is invalid";
  const std::string metadata = "remote repository metadata is invalid";
  using vyr::json::Json;
  auto doc = [] {
    Json j = Json::object();
    j["schema"] = "vyr.target-commit.v1";
    j["commitId"] = "commit-0001";
    j["manifestId"] = kA;
    j["manifestSha256"] = kC;
    j["objectIds"] = Json::array({kA, kB});
    j["committedAt"] = "2026-01-02T03:04:05+00:00";
    return j;
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"as written", [](Json&) {}, ""},
      {"extra member", [](Json& j) { j["note"] = "x"; }, metadata},
      {"member missing", [](Json& j) { j.erase("committedAt"); }, metadata},
      {"id as number", [](Json& j) { j["commitId"] = 7; }, metadata},
      {"object id as number", [](Json& j) { j["objectIds"] = Json::array({kA, 1}); }, metadata},
      {"object ids as one text", [](Json& j) { j["objectIds"] = kA; }, metadata},
      {"other schema", [](Json& j) { j["schema"] = "vyr.target-commit.v2"; }, invalid_commit},
      {"time not RFC 3339", [](Json& j) { j["committedAt"] = "today"; }, invalid_commit},
      {"schema before identifier",
       [](Json& j) {
         j["schema"] = "x";
         j["commitId"] = "bad";
       },
       invalid_commit},
      {"short commit id", [](Json& j) { j["commitId"] = "c1"; }, invalid_id},
      {"uppercase manifest id",
       [](Json& j) { j["manifestId"] = std::string(64, 'A'); }, invalid_id},
      {"digest 63 long", [](Json& j) { j["manifestSha256"] = std::string(63, 'c'); }, invalid_id},
      {"descending ids", [](Json& j) { j["objectIds"] = Json::array({kB, kA}); }, invalid_commit},
      {"repeated id", [](Json& j) { j["objectIds"] = Json::array({kA, kA, kB}); }, invalid_commit},
      {"manifest not listed", [](Json& j) { j["objectIds"] = Json::array({kB}); }, invalid_commit},
      // Entries are ordered but not tested against the hex rule here.
      {"odd entry ordered", [](Json& j) { j["objectIds"] = Json::array({"0", kA}); }, ""},
  };
  for (const Case& c : cases) {
    Json j = doc();
    c.change(j);
    auto parsed = parse_commit(vyr::json::to_compact(j));
    std::string got;
    if (!parsed) {
      got = parsed.error().message();
    } else if (auto v = validate_commit(*parsed); !v) {
      got = v.error().message();
    }
    EXPECT_EQ(got, c.error) << c.name;
    // The compact reading answers the same, and holds the same list.
    auto objects = parse_commit_objects(vyr::json::to_compact(j));
    EXPECT_EQ(objects ? "" : objects.error().message(), c.error) << c.name;
    if (!objects || !parsed) continue;
    std::vector<std::string> texts;
    for (const ContentId& id : objects->ids) texts.push_back(id.to_text());
    std::vector<std::string> hex_texts;
    for (const std::string& t : parsed->object_ids) {
      if (is_lower_hex64(t)) hex_texts.push_back(t);
    }
    EXPECT_EQ(texts, hex_texts) << c.name;
    EXPECT_EQ(objects->other_text, hex_texts.size() != parsed->object_ids.size()) << c.name;
    TargetCommit record = *parsed;
    record.object_ids.clear();
    EXPECT_EQ(objects->record, record) << c.name;
  }
  for (const std::string_view bad : {"{\"schema\":1,\"schema\":2}", ""}) {
    EXPECT_FALSE(parse_commit(bad).ok());
    EXPECT_FALSE(parse_commit_objects(bad).ok());
  }

  // The writer's form is Python's compact form with keys in table order.
  auto parsed = parse_commit(vyr::json::to_compact(doc()));
  ASSERT_TRUE(parsed.ok());
  const std::string ours = *serialize_commit(*parsed);
  const std::string python = run_command(
      "/usr/bin/python3 -c 'import json,sys; "
      "sys.stdout.write(json.dumps(json.loads(sys.argv[1]), separators=(\",\",\":\")))' '" +
      ours + "'");
  EXPECT_EQ(ours, python);
  EXPECT_EQ(ours.substr(0, 45), "{\"schema\":\"vyr.target-commit.v1\",\"commitId\":\"");
}

TEST(CommitList, SkipsWhatIsNotACommitAndOrdersByText) {
  TempDir dir;
  auto repo = open_repo(dir / "repo");
  const fs::path commits = dir / "repo/commits";
  auto listed = repo.commits();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());

  // Temporaries, folders, links and other extensions are skipped silently.
  write_file(commits / "commit-0001.json.123-0.partial", "{");
  write_file(commits / ".commit-0001.json.partial", "{");
  fs::create_directory(commits / "folder.json");
  write_file(dir / "elsewhere.json", commit_text("commit-0009", "2026-01-01T00:00:00Z"));
  fs::create_symlink(dir / "elsewhere.json", commits / "link.json");
  write_file(commits / "upper.JSON", "{");
  write_file(commits / "notes.txt", "{");
  write_file(commits / ".json", "{");
  listed = repo.commits();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_TRUE(listed->empty());

  write_file(commits / "commit-0001.json", commit_text("commit-0001", "2026-01-01T23:00:00Z"));
  write_file(commits / "commit-0002.json", commit_text("commit-0002", "2026-01-02T00:00:00Z"));
  write_file(commits / "commit-0003.json", commit_text("commit-0003", "2025-12-31T00:00:00Z"));
  listed = repo.commits();
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].commit_id, "commit-0002");
  EXPECT_EQ((*listed)[1].commit_id, "commit-0001");
  EXPECT_EQ((*listed)[2].commit_id, "commit-0003");

  auto read = repo.read_commit("commit-0001");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->committed_at, "2026-01-01T23:00:00Z");
  auto absent = repo.read_commit("commit-0404");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().kind(), Kind::Io);
  EXPECT_EQ(repo.read_commit("bad").error().kind(), Kind::InvalidIdentifier);
}

TEST(CommitList, EqualTimesKeepTheDirectoryOrder) {
  TempDir dir;
  auto repo = open_repo(dir / "repo");
  for (int i = 0; i < 12; ++i) {
    std::string id = "commit-" + std::to_string(1000 + i);
    write_file(dir / "repo/commits" / (id + ".json"), commit_text(id, "2026-01-02T00:00:00Z"));
  }
  std::vector<std::string> directory_order;
  for (const auto& e : fs::directory_iterator(dir / "repo/commits")) {
    directory_order.push_back(e.path().stem().string());
  }
  auto listed = repo.commits();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> got;
  for (const auto& c : *listed) got.push_back(c.commit_id);
  EXPECT_EQ(got, directory_order);
}

TEST(CommitList, OneBadFileFailsTheListing) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{\"schema\":", "remote repository metadata is invalid"},
      {"truncated commit", commit_text("commit-0002", "2026-01-02T00:00:00Z").substr(0, 60),
       "remote repository metadata is invalid"},
      {"breaks a rule", commit_text("commit-0002", "2026-01-02T00:00:00Z", {kB}),
       "remote snapshot commit is invalid"},
      // A commit file copied over another answers for no identifier.
      {"another commit's file", commit_text("commit-0001", "2026-01-01T00:00:00Z"),
       "remote snapshot commit is invalid"},
      {"recorded identifier changed", commit_text("commit-0003", "2026-01-02T00:00:00Z"),
       "remote snapshot commit is invalid"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto repo = open_repo(dir / "repo");
    write_file(dir / "repo/commits/commit-0001.json",
               commit_text("commit-0001", "2026-01-01T00:00:00Z"));
    write_file(dir / "repo/commits/commit-0002.json", c.text);
    auto listed = repo.commits();
    ASSERT_FALSE(listed.ok()) << c.name;
    // The sentence names the damaged file.
    EXPECT_EQ(listed.error().message(), c.error + ": commits/commit-0002.json") << c.name;
    EXPECT_EQ(listed.error().file(), "commits/commit-0002.json") << c.name;
    // Read by its identifier, the damaged file answers the same, unnamed.
    auto read = repo.read_commit("commit-0002");
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().message(), c.error) << c.name;
  }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "a/b/file.json";
  ASSERT_TRUE(write_atomic(target, "first").ok());
  // A temporary of the old fixed name, left by a crash, is not in the way
  // and is not another writer's business to remove.
  write_file(dir / "a/b/.file.json.partial", "stale");
  ASSERT_TRUE(write_atomic(target, "second").ok());
  EXPECT_EQ(read_file(target), "second");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "a/b")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".file.json.partial", "file.json"}));

  EXPECT_EQ(write_atomic("file.json", "x").error().kind(), Kind::UnsafeRestorePath);
  EXPECT_EQ(write_atomic(dir / "a/\xff\xfe", "x").error().kind(), Kind::UnsafeRestorePath);
  // A folder in the way fails as I/O and leaves no temporary behind.
  fs::create_directories(dir / "c/taken");
  EXPECT_EQ(write_atomic(dir / "c/taken", "x").error().kind(), Kind::Io);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "c"), fs::directory_iterator()), 1);
}

// The opener of the programs that store removes what writes that died left
// behind, and nothing a live writer may still be at.
TEST(StaleTemporaries, RemovedWhenOldAndNoWriterIsAtWork) {
  TempDir dir;
  open_repo(dir / "repo");
  const fs::path old_commit = dir / "repo/commits/commit-0001.json.77-0.partial";
  const fs::path old_object = dir / "repo/objects/ab/abcd.vyrobj.77-1.partial";
  const fs::path young_object = dir / "repo/objects/ab/abce.vyrobj.77-2.partial";
  const fs::path old_other = dir / "repo/objects/ab/notes.txt";
  for (const fs::path& p : {old_commit, old_object, young_object, old_other}) write_file(p, "x");
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const fs::path& p : {old_commit, old_object, old_other}) fs::last_write_time(p, two_hours_ago);

  // A writer at work (it holds the store lock shared): nothing is removed.
  {
    const int lock = ::open((dir / "repo/.store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_SH), 0);
    ASSERT_TRUE(TargetRepository::open_for_storing(dir / "repo").ok());
    EXPECT_TRUE(fs::exists(old_commit));
    EXPECT_TRUE(fs::exists(old_object));
    ::close(lock);
  }
  // Readers never sweep.
  open_repo(dir / "repo");
  EXPECT_TRUE(fs::exists(old_object));

  ASSERT_TRUE(TargetRepository::open_for_storing(dir / "repo").ok());
  EXPECT_FALSE(fs::exists(old_commit));
  EXPECT_FALSE(fs::exists(old_object));
  EXPECT_TRUE(fs::exists(young_object));
  EXPECT_TRUE(fs::exists(old_other));
}

// A start's sweep: whatever their age, temporaries go when no writer is at
// work; while one is, only those of writers that have ended go.
TEST(StaleTemporaries, AStartRemovesThoseNoWriterOwns) {
  TempDir dir;
  auto repo = open_repo(dir / "repo");
  // A pid that has ended: a child reaped at once.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string gone = std::to_string(dead);
  const std::string alive = std::to_string(::getpid());
  const fs::path dead_commit = dir / ("repo/commits/commit-0001.json." + gone + "-0.partial");
  const fs::path dead_object = dir / ("repo/objects/ab/abcd.vyrobj." + gone + "-1.partial");
  const fs::path live_object = dir / ("repo/objects/ab/abce.vyrobj." + alive + "-2.partial");
  const fs::path other = dir / "repo/objects/ab/notes.txt";
  const fs::path final_name = dir / "repo/objects/ab/abcf.vyrobj";
  for (const fs::path& p : {dead_commit, dead_object, live_object, other, final_name}) write_file(p, "x");

  {
    const int lock = ::open((dir / "repo/.store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_SH), 0);
    repo.remove_unowned_partials();
    ::close(lock);
  }
  EXPECT_FALSE(fs::exists(dead_commit));
  EXPECT_FALSE(fs::exists(dead_object));
  EXPECT_TRUE(fs::exists(live_object));
  repo.remove_unowned_partials();
  EXPECT_FALSE(fs::exists(live_object));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(final_name));
}

// Two writers of one target at once (each temporary name is its own): the
// target is always one whole version, never a mix or a half-written file.
TEST(AtomicWrite, ConcurrentWritersNeverPublishAnUnfinishedFile) {
  TempDir dir;
  const fs::path target = dir / "objects/ab/shared.vyrobj";
  const std::size_t size = 512 * 1024;
  ASSERT_TRUE(write_atomic(target, std::string(size, 'a')).ok());
  std::vector<pid_t> children;
  for (char c : {'x', 'y', 'z'}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string content(size, c);
      for (int i = 0; i < 25; ++i) {
        if (!write_atomic(target, content)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  int checks = 0;
  std::size_t done = 0;
  std::vector<int> statuses(children.size(), 0);
  std::vector<bool> reaped(children.size(), false);
  while (done < children.size()) {
    std::string now = read_file(target);
    ASSERT_EQ(now.size(), size);
    ASSERT_EQ(now.find_first_not_of(now[0]), std::string::npos);
    ++checks;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!reaped[i] && ::waitpid(children[i], &statuses[i], WNOHANG) == children[i]) {
        reaped[i] = true;
        ++done;
      }
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(checks, 0);
  for (const auto& e : fs::directory_iterator(dir / "objects/ab")) {
    EXPECT_EQ(e.path().filename(), "shared.vyrobj");
  }
}

}  // namespace
}  // namespace vyr::repository
