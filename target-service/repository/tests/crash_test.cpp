// Crash safety: a writer process killed at random moments while it stores
// objects and publishes commits leaves a repository that opens, lists only
// complete commits, and verifies; a restore killed so leaves no file cut
// short under a final name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "pair_forms.hpp"
#include "store_fixture.hpp"

namespace vyr::repository {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

struct Point {
  std::string commit_id;
  aw::RecoveryPoint objects;
  ExpectedCounts counts;
};

std::vector<Point> make_points() {
  std::vector<Point> points;
  for (std::uint32_t p = 0; p < 4; ++p) {
    // Points of about equal work (a two-chunk file each), small enough that
    // many kills fit in the time.
    std::vector<aw::SourceEntry> entries = {
        {"docs", true, "", 0755, 0},
        {"docs/large.bin", false, random_bytes(300'000 + p, 100 + p), 0644, 0},
        {"docs/small.txt", false, "small " + std::to_string(p), 0600, 0},
        {"notes.md", false, random_bytes(4000, 200 + p), 0644, 0},
    };
    Point point;
    point.commit_id = "commit-crash-" + std::to_string(p);
    // Every other point has a segmented manifest.
    point.objects = build_point(entries, "snap-" + std::to_string(p), p % 2 ? 400 : 0);
    point.counts = expected_counts(entries);
    points.push_back(std::move(point));
  }
  return points;
}

// The writer: stores each point's objects, then publishes it, and writes one
// byte to `progress` (when not -1) after each publication. Runs in a forked
// child; exits 0 when everything was written.
[[noreturn]] void run_writer(const fs::path& root, const std::vector<Point>& points, int progress) {
  auto repo = TargetRepository::open(root);
  if (!repo) ::_exit(2);
  auto keys = repository_keys();
  for (const Point& p : points) {
    for (const auto& [id, file] : p.objects.objects) {
      const std::uint8_t kind = id == p.objects.manifest_id ? 2 : 1;
      if (!repo->store_authenticated_encoded_object(keys, kind, id, aw::sha256_hex(file), file)) {
        ::_exit(3);
      }
    }
    if (!commit_point(*repo, p.commit_id, p.objects)) ::_exit(4);
    if (progress >= 0 && ::write(progress, "c", 1) != 1) ::_exit(5);
  }
  ::_exit(0);
}

pid_t start_writer(const fs::path& root, const std::vector<Point>& points, int progress = -1,
                   int other_end = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (other_end >= 0) ::close(other_end);
    run_writer(root, points, progress);
  }
  return pid;
}

// Reads `count` progress bytes, or fewer when the writer dies or 20 s pass.
std::size_t await_publications(int fd, std::size_t count) {
  std::size_t seen = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (seen < count && Clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    ++seen;
  }
  return seen;
}

// What must hold after any crash. Returns the number of listed commits.
std::size_t check_repository(const fs::path& root, const std::vector<Point>& points,
                             const RepositoryKeys& keys) {
  auto repo = TargetRepository::open(root);
  EXPECT_TRUE(repo.ok());
  if (!repo) return 0;
  auto listed = repo->commits();
  EXPECT_TRUE(listed.ok()) << listed.error().message();
  if (!listed) return 0;
  for (const TargetCommit& c : *listed) {
    const Point* p = nullptr;
    for (const Point& q : points) {
      if (q.commit_id == c.commit_id) p = &q;
    }
    EXPECT_NE(p, nullptr) << c.commit_id;
    if (p == nullptr) continue;
    EXPECT_EQ(c.object_ids, p->objects.object_ids);
    auto v = repo->verify_snapshot(c.commit_id, keys);
    EXPECT_TRUE(v.ok()) << c.commit_id << ": " << v.error().message();
    if (v) {
      EXPECT_EQ(v->files, p->counts.files);
      EXPECT_EQ(v->chunks, p->counts.chunks);
      EXPECT_EQ(v->bytes, p->counts.bytes);
    }
  }
  // Every object file under its final name is whole and authentic.
  std::map<std::string, std::uint8_t> kinds;
  for (const Point& p : points) {
    for (const auto& [id, file] : p.objects.objects) kinds[id] = id == p.objects.manifest_id ? 2 : 1;
  }
  for (const auto& e : fs::recursive_directory_iterator(root / "objects")) {
    if (!e.is_regular_file() || e.path().extension() != ".vyrobj") continue;
    const std::string id = e.path().stem().string();
    auto bytes = repo->read_object_bytes(id);
    EXPECT_TRUE(bytes.ok()) << id;
    if (!bytes) continue;
    auto ok = authenticate_encoded_object(keys, kinds[id], id, *bytes);
    EXPECT_TRUE(ok.ok()) << id << ": " << ok.error().message();
  }
  return listed->size();
}

TEST(CrashSafety, WriterKilledAtRandomPoints) {
  const auto points = make_points();
  const auto keys = repository_keys();

  // Uninterrupted runs give the span over which kills are spread (the
  // shortest of three, so that few kills land after the writer is done).
  Clock::duration span = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    const auto start = Clock::now();
    pid_t pid = start_writer(dir / "repo", points);
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    span = std::min(span, Clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (run == 0) {
      EXPECT_EQ(check_repository(dir / "repo", points, keys), points.size());
    }
  }

  // Each iteration waits until the writer reports `published` commits (0 to
  // all, in turn), then kills it at a random moment within the next point's
  // share of the span, so every phase is hit whatever the machine's speed.
  // Enough iterations for many kills per phase, bounded to a few seconds.
  const auto budget = std::chrono::seconds(7);
  const int iterations = static_cast<int>(
      std::clamp<long long>(budget / (span + std::chrono::milliseconds(10)), 30, 300));
  std::mt19937 rng(20260102);
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() /
             static_cast<long long>(points.size()));
  std::map<std::size_t, int> listed_after_kill;
  for (int i = 0; i < iterations; ++i) {
    TempDir dir;
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t pid = start_writer(dir / "repo", points, progress[1], progress[0]);
    ::close(progress[1]);
    ASSERT_GT(pid, 0);
    const std::size_t published = static_cast<std::size_t>(i) % (points.size() + 1);
    const std::size_t reported = await_publications(progress[0], published);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(progress[0]);
    EXPECT_EQ(reported, published) << "iteration " << i << ": the writer stopped early";
    const std::size_t listed = check_repository(dir / "repo", points, keys);
    // A publication the writer saw succeed survives the kill.
    EXPECT_GE(listed, reported) << "iteration " << i;
    ++listed_after_kill[listed];
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "iteration " << i;
      return;
    }
    // Now and then a new writer finishes on the crashed repository: the
    // leftovers of the killed one are not in its way.
    if (i % 10 == 0) {
      pid_t again = start_writer(dir / "repo", points);
      int status = 0;
      ::waitpid(again, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "iteration " << i;
      EXPECT_EQ(check_repository(dir / "repo", points, keys), points.size());
    }
  }
  std::cout << "crash iterations: " << iterations << ", pass "
            << std::chrono::duration_cast<std::chrono::milliseconds>(span).count()
            << " ms; commits listed after the kill:";
  for (const auto& [n, count] : listed_after_kill) std::cout << " " << n << "x" << count;
  std::cout << "\n";
}

// Kills `start()`'s process at random moments over its uninterrupted run
// time, calling `check` after each kill and `finish` now and then. Bounded to
// a few seconds.
template <class Start, class Check, class Finish>
void kill_at_random(const char* what, Start start, Check check, Finish finish) {
  Clock::duration span = Clock::duration::max();
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    const auto began = Clock::now();
    const pid_t pid = start(dir.path());
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    span = std::min(span, Clock::now() - began);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": " << status;
  }
  const int iterations = static_cast<int>(
      std::clamp<long long>(std::chrono::seconds(3) / (span + std::chrono::milliseconds(10)), 15, 200));
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<long long> delay(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  for (int i = 0; i < iterations; ++i) {
    TempDir dir;
    const pid_t pid = start(dir.path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    check(dir.path());
    if (i % 10 == 0) finish(dir.path());
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << what << ": iteration " << i;
      return;
    }
  }
  std::cout << what << ": " << iterations << " kills over "
            << std::chrono::duration_cast<std::chrono::milliseconds>(span).count() << " ms\n";
}

// Every object file under its final name is whole and authentic.
void check_objects_whole(const fs::path& root, const RepositoryKeys& keys) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root / "objects", ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".vyrobj") continue;
    const std::string id = e.path().stem().string();
    const std::string bytes = read_file(e.path());
    const std::uint8_t kind = bytes.size() > 9 ? static_cast<std::uint8_t>(bytes[9]) : 0;
    auto ok = authenticate_encoded_object(keys, kind, id, bytes);
    EXPECT_TRUE(ok.ok()) << e.path() << ": " << ok.error().message();
  }
}

TEST(CrashSafety, AgentWriterKilledAtRandomPoints) {
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "run under ctest, which names the folder of the test programs";
  const fs::path writer = fs::path(bin) / "vyr-agent-writer";
  TempDir source;
  for (int i = 0; i < 6; ++i) {
    write_file(source / ("file-" + std::to_string(i) + ".bin"), random_bytes(300'000, 300 + i), 0644);
  }
  TempDir secret_dir;
  const auto secret = root_secret();
  const std::string secret_file = (secret_dir / "secret").string();
  write_file(secret_file, std::string(reinterpret_cast<const char*>(secret.data()), secret.size()));
  const auto keys = repository_keys();

  auto start = [&](const fs::path& dir) {
    const std::string repo = (dir / "repo").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(writer.c_str(), writer.c_str(), "point", "--secret-file", secret_file.c_str(), "--source",
              source.path().c_str(), "--repository", repo.c_str(), "--segment-size", "400", "--chunk-size",
              "262144", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  auto check = [&](const fs::path& dir) { check_objects_whole(dir / "repo", keys); };
  auto finish = [&](const fs::path& dir) {
    // A writer that finishes afterwards is not in the way of the leftovers.
    const pid_t pid = start(dir);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    check_objects_whole(dir / "repo", keys);
  };
  kill_at_random("agent writer", start, check, finish);
}

TEST(CrashSafety, ReplicationKilledAtRandomPoints) {
  const auto points = make_points();
  const auto keys = repository_keys();
  TempDir source;
  {
    const pid_t pid = start_writer(source / "repo", points);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto opened = TargetRepository::open(source / "repo");
  ASSERT_TRUE(opened.ok());
  const TargetRepository& repo = *opened;

  auto start = [&](const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(repo.replicate_to(dir / "replica").ok() ? 0 : 1);
    return pid;
  };
  // Whatever the replica holds is whole, and every commit it lists
  // verifies: objects are copied before the commit that names them.
  auto check = [&](const fs::path& dir) {
    if (!fs::exists(dir / "replica/objects")) return;
    check_objects_whole(dir / "replica", keys);
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir / "replica/objects", ec)) {
      if (e.is_regular_file() && e.path().extension() == ".vyrobj") {
        EXPECT_EQ(read_file(e.path()), *repo.read_object_bytes(e.path().stem().string()));
      }
    }
    auto replica = TargetRepository::open(dir / "replica");
    ASSERT_TRUE(replica.ok());
    auto listed = replica->commits();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    for (const TargetCommit& c : *listed) {
      auto v = replica->verify_snapshot(c.commit_id, keys);
      EXPECT_TRUE(v.ok()) << c.commit_id << ": " << v.error().message();
    }
  };
  auto finish = [&](const fs::path& dir) {
    auto again = repo.replicate_to(dir / "replica");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->recovery_points, points.size());
    check(dir);
  };
  kill_at_random("replication", start, check, finish);
}

// On each form of pair hashing, which the forked restores inherit.
class RestoreCrashSafety : public EachPairForm {};

TEST_P(RestoreCrashSafety, KilledAtRandomPoints) {
  TempDir source;
  std::vector<aw::SourceEntry> entries = {{"docs", true, "", 0755, 0}};
  for (int i = 0; i < 8; ++i) {
    entries.push_back({"docs/file-" + std::to_string(i) + ".bin", false, random_bytes(200'000 + 40'000 * i, 500 + i),
                       0644, 0});
  }
  entries.push_back({"top.txt", false, "top", 0600, 0});
  const auto point = build_point(entries, "snap-restore");
  const auto keys = repository_keys();
  auto opened = TargetRepository::open(source / "repo");
  ASSERT_TRUE(opened.ok());
  const TargetRepository& repo = *opened;
  store_point(repo, keys, point);
  ASSERT_TRUE(commit_point(repo, "commit-0001", point).ok());
  std::map<std::string, std::string> content;
  for (const auto& e : entries) {
    if (!e.directory) content[e.path] = e.content;
  }

  // Each killed restore runs with 1, 2 or 8 writers in turn.
  const unsigned writer_counts[] = {1, 2, 8};
  std::size_t round = 0;
  auto start = [&](const fs::path& dir) {
    const Parallelism parallelism{writer_counts[round++ % 3]};
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(repo.restore_snapshot("commit-0001", keys, dir / "out", parallelism).ok() ? 0 : 1);
    return pid;
  };
  // Whatever stands under a final name is whole: only temporary files (the
  // restore's own names, which no entry can have) may be cut short.
  auto check = [&](const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out", ec)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dir / "out").generic_string();
      if (e.path().filename().string().starts_with(".vyr-restoring\\")) continue;
      ASSERT_TRUE(content.count(rel)) << rel;
      EXPECT_EQ(read_file(e.path()), content.at(rel)) << rel;
    }
  };
  // A restore afterwards, into a folder of its own, is complete.
  auto finish = [&](const fs::path& dir) {
    auto again = repo.restore_snapshot("commit-0001", keys, dir / "again");
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->files, content.size());
  };
  kill_at_random("restore", start, check, finish);
}
INSTANTIATE_TEST_SUITE_P(Forms, RestoreCrashSafety, kEachPairForm, pair_form_test_name);

}  // namespace
}  // namespace vyr::repository
