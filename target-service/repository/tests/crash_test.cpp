// Crash safety: a writer process killed at random moments while it stores
// objects and publishes commits leaves a repository that opens, lists only
// complete commits, and verifies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <thread>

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

}  // namespace
}  // namespace vyr::repository
