// The restore's rules: destinations, entry paths and modes, and a restore
// run by an unprivileged user while someone changes its destination.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "restore_seam.hpp"
#include "store_fixture.hpp"
#include "workers.hpp"

namespace vyr::repository {
namespace {

using namespace testing;

TEST(EntryPathRule, Table) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"Documents", true},     {"Documents/Reports", true}, {"a//b", true},
      {"a/./b", true},         {"a/", true},                {".profile", true},
      {"a/.hidden/b", true},   {"/Documents", false},       {"./Documents", false},
      {".", false},            {"..", false},               {"../x", false},
      {"a/../b", false},       {"a/..", false},             {"//a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_entry_path(c.path), c.safe) << c.path;
}

class RestoreRules : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask = ::umask(022);
    auto opened = TargetRepository::open(dir / "repo");
    ASSERT_TRUE(opened.ok());
    repo.emplace(std::move(*opened));
    point = build_point({{"Documents", true, "", 0750, 0},
                         {"Documents/Reports", true, "", 0700, 0},
                         {"Documents/Reports/q1.txt", false, "q1", 0640, 0},
                         {"Documents/plain.txt", false, "no mode", std::nullopt, 0},
                         {"bin", true, "", std::nullopt, 0},
                         {"bin/tool", false, "#!", 04755, 0},
                         {"report.tar.gz", false, random_bytes(300'000, 9), 0644, 0}},
                        "snap-rules");
    store_point(*repo, keys, point);
    ASSERT_TRUE(commit_point(*repo, "commit-0001", point).ok());
  }
  void TearDown() override { ::umask(old_mask); }

  mode_t old_mask = 0;
  TempDir dir;
  RepositoryKeys keys = repository_keys();
  aw::RecoveryPoint point;
  std::optional<TargetRepository> repo;
};

TEST_F(RestoreRules, ModesAreAppliedWithoutSpecialBits) {
  auto r = repo->restore_snapshot("commit-0001", keys, dir / "out/nested");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (RestoreSummary{"commit-0001", 4, 3, 2 + 7 + 2 + 300'000}));
  EXPECT_EQ(mode_of(dir / "out/nested/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/nested/Documents/plain.txt"), 0644u);
  EXPECT_EQ(mode_of(dir / "out/nested/bin"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/nested/Documents"), 0750u);
  EXPECT_EQ(mode_of(dir / "out/nested/Documents/Reports"), 0700u);
  EXPECT_EQ(read_file(dir / "out/nested/report.tar.gz"), random_bytes(300'000, 9));
}

TEST_F(RestoreRules, Destinations) {
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(repo->restore_snapshot("commit-0001", keys, dir / "empty").ok());

  write_file(dir / "hidden/.DS_Store", "x");
  write_file(dir / "a-file", "x");
  fs::create_directories(dir / "target-of-link");
  fs::create_directory_symlink(dir / "target-of-link", dir / "link");
  for (const char* name : {"hidden", "a-file", "link"}) {
    auto r = repo->restore_snapshot("commit-0001", keys, dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "remote restore path is unsafe") << name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "target-of-link"));

  // A missing commit: the destination is prepared first all the same.
  auto missing = repo->restore_snapshot("commit-0404", keys, dir / "made");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "remote repository I/O failed");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

TEST_F(RestoreRules, SingleEntries) {
  // An entry the manifest does not hold: nothing is touched.
  for (const char* path : {"Documents/none.txt", "Documents/", "/Documents", "../x"}) {
    auto r = repo->restore_snapshot_entry("commit-0001", path, keys, dir / "untouched");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "remote restore path is unsafe") << path;
  }
  EXPECT_FALSE(fs::exists(dir / "untouched"));

  // A folder: it and everything below it, under the whole path; the folder
  // above it is created without its mode.
  auto folder = repo->restore_snapshot_entry("commit-0001", "Documents/Reports", keys, dir / "f");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(*folder, (RestoreSummary{"commit-0001", 1, 1, 2}));
  EXPECT_EQ(read_file(dir / "f/Documents/Reports/q1.txt"), "q1");
  EXPECT_EQ(mode_of(dir / "f/Documents/Reports"), 0700u);
  EXPECT_EQ(mode_of(dir / "f/Documents"), 0755u);
  EXPECT_FALSE(fs::exists(dir / "f/Documents/plain.txt"));

  // A file: that file alone.
  auto file = repo->restore_snapshot_entry("commit-0001", "bin/tool", keys, dir / "g");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, (RestoreSummary{"commit-0001", 1, 0, 2}));
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "g"),
                          fs::recursive_directory_iterator()),
            2);
}

// A batch's files hold their descriptors until the batch is flushed, so
// the batch is sized from the limit on descriptors: a point of more files
// than three batches of the usual size restores under a limit far below
// what those would hold open.
TEST(RestoreBatches, SizedFromTheDescriptorLimit) {
  for (const auto& [limit, files] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {1024, 256}, {4096, 1024}, {1u << 20, 1024}, {512, 85}, {300, 16}, {64, 16}}) {
    EXPECT_EQ(detail::restore_batch_files(limit), files) << limit;
  }
  std::vector<aw::SourceEntry> entries = {{"a", true, "", 0755, 0}, {"b", true, "", 0755, 0}};
  for (int i = 0; i < 900; ++i) {
    entries.push_back({std::string(i < 450 ? "a" : "b") + "/f" + std::to_string(1000 + i), false,
                       "file " + std::to_string(i), 0644, 0});
  }
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.path < y.path; });
  TempDir dir;
  auto repo = TargetRepository::open(dir / "repo");
  ASSERT_TRUE(repo.ok());
  const auto point = build_point(entries, "snap-many");
  store_point(*repo, repository_keys(), point);
  ASSERT_TRUE(commit_point(*repo, "commit-0001", point).ok());

  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  struct rlimit low = old_limit;
  low.rlim_cur = 400;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto r = repo->restore_snapshot("commit-0001", repository_keys(), dir / "out", Parallelism{4});
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->files, 900u);
  EXPECT_EQ(read_file(dir / "out/b/f1899"), "file 899");
}

// Runs as the child of the durability test below, under strace.
TEST(ChildProcessRestoreDurability, Restore) {
  const char* repo_path = std::getenv("VYR_DURABILITY_REPOSITORY");
  if (repo_path == nullptr) GTEST_SKIP() << "runs only as a child of the restore durability test";
  auto repo = TargetRepository::open(repo_path);
  ASSERT_TRUE(repo.ok());
  detail::set_batch_flush(std::string(std::getenv("VYR_DURABILITY_FLUSH")) == "whole"
                              ? detail::BatchFlush::WholeFileSystem
                              : detail::BatchFlush::EachFile);
  auto r = repo->restore_snapshot("commit-0001", repository_keys(), std::getenv("VYR_DURABILITY_DESTINATION"),
                                  Parallelism{4});
  // The damaged point fails at its missing chunk; the whole one succeeds.
  if (std::getenv("VYR_DURABILITY_FAILS") != nullptr) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "remote snapshot references a missing object");
  } else {
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

// What strace reports of one restore, read per file: the end of its last
// write and of its close, the flushes that could have put it on disk (its
// own, or one of the whole file system, which covers every file) and the
// start of its rename; and the folder flushes.
struct RestoreTrace {
  struct Span {
    double start, end;
  };
  struct File {
    double last_write = 0, closed = 0;
    std::vector<Span> flushes;  // of its own descriptor
    std::optional<Span> rename;
    std::string folder_fd;  // the descriptor its rename went through
  };
  std::map<std::string, File> files;                   // by temporary name
  std::vector<Span> whole_flushes;                     // syncfs
  std::map<std::string, std::vector<Span>> fd_flushes;  // every fsync, by descriptor
  std::size_t writing_threads = 0;

  // Every renamed file: its last write and close ended before a flush of it
  // began, that flush ended before its rename began, and its folder was
  // flushed after the rename ended.
  void expect_durable() const {
    for (const auto& [temp, file] : files) {
      const File& f = file;  // a plain reference, which the lambdas below can capture
      if (!f.rename) continue;
      EXPECT_GT(f.last_write, 0) << temp << " was never written";
      EXPECT_LE(f.closed, f.rename->start) << temp << " was renamed before it was closed";
      auto covers = [&](const Span& flush) { return flush.start >= f.last_write && flush.end <= f.rename->start; };
      EXPECT_TRUE(std::any_of(f.flushes.begin(), f.flushes.end(), covers) ||
                  std::any_of(whole_flushes.begin(), whole_flushes.end(), covers))
          << temp << " was renamed without a flush after its last write";
      auto after = [&](const Span& flush) { return flush.start >= f.rename->end; };
      auto folder = fd_flushes.find(f.folder_fd);
      EXPECT_TRUE(folder != fd_flushes.end() && std::any_of(folder->second.begin(), folder->second.end(), after))
          << temp << ": its folder was not flushed after its rename";
    }
  }

  std::size_t renamed() const {
    return static_cast<std::size_t>(
        std::count_if(files.begin(), files.end(), [](const auto& f) { return f.second.rename.has_value(); }));
  }
};

// A file is written by one thread and flushed by another, and descriptors
// belong to the process: the calls of every thread are read in time order,
// each with its start and end.
RestoreTrace read_restore_trace(const fs::path& dir) {
  struct Call {
    double start, end;
    std::string name, args, value;
  };
  std::vector<Call> calls;
  RestoreTrace trace;
  for (const auto& log : fs::directory_iterator(dir)) {
    if (!log.path().filename().string().starts_with("trace.")) continue;
    bool wrote = false;
    std::istringstream lines(read_file(log.path()));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' '), paren = line.find('(');
      const std::size_t result = line.rfind(" = ");  // strace pads short calls before it
      if (space == std::string::npos || paren == std::string::npos || result == std::string::npos) continue;
      Call call;
      call.start = std::strtod(line.c_str(), nullptr);
      call.end = call.start + std::strtod(line.c_str() + line.rfind('<') + 1, nullptr);
      call.name = line.substr(space + 1, paren - space - 1);
      call.args = line.substr(paren + 1, result - paren - 1);
      call.value = line.substr(result + 3, line.find(' ', result + 3) - result - 3);
      if (call.value == "-1") continue;
      if (call.name == "openat" && call.args.find(".vyr-restoring") != std::string::npos) wrote = true;
      calls.push_back(std::move(call));
    }
    trace.writing_threads += wrote;
  }
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  auto quoted = [](const std::string& args, std::size_t at) {
    const std::size_t start = args.rfind('"', at);
    return args.substr(start + 1, args.find('"', at) - start - 1);
  };
  auto first_fd = [](const std::string& args) { return args.substr(0, args.find_first_of(",)")); };
  std::map<std::string, std::string> open_temp;  // descriptor -> temporary name
  // An open counts from its end (when its descriptor exists); a close from
  // its start (before the descriptor can be given out again).
  std::vector<std::pair<double, const Call*>> events;
  for (const Call& call : calls) events.push_back({call.name == "openat" ? call.end : call.start, &call});
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [at, call] : events) {
    const std::size_t name = call->args.find(".vyr-restoring");
    if (call->name == "openat" && name != std::string::npos) {
      open_temp[call->value] = quoted(call->args, name);
      continue;
    }
    if (call->name == "syncfs") {
      trace.whole_flushes.push_back({call->start, call->end});
      continue;
    }
    if (call->name == "renameat" || call->name == "renameat2") {
      if (name == std::string::npos) continue;
      RestoreTrace::File& f = trace.files[quoted(call->args, name)];
      f.rename = RestoreTrace::Span{call->start, call->end};
      f.folder_fd = first_fd(call->args);
      continue;
    }
    const std::string fd = first_fd(call->args);
    if (call->name == "fsync") trace.fd_flushes[fd].push_back({call->start, call->end});
    auto temp = open_temp.find(fd);
    if (temp == open_temp.end()) continue;
    RestoreTrace::File& f = trace.files[temp->second];
    if (call->name == "write") f.last_write = call->end;
    if (call->name == "fsync") f.flushes.push_back({call->start, call->end});
    if (call->name == "close") {
      f.closed = call->end;
      open_temp.erase(temp);
    }
  }
  return trace;
}

// Files are written by several threads at once and put in place in batches,
// yet each one is on disk before it takes its final name, and its name is on
// disk before the restore goes on: in the system calls strace reports, for
// both ways of flushing a batch, on a batch that spans two folders and on
// one cut by a failure.
TEST(RestoreDurability, EveryFileFlushedBeforeItsRename) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0) << "strace is not installed (scripts/install-deps.sh)";
  std::vector<aw::SourceEntry> entries = {{"d", true, "", 0755, 0}};
  // More bytes than a writer takes at once, so that another writer takes
  // the rest while the first one writes.
  for (int i = 0; i < 6; ++i) {
    entries.push_back({"d/f" + std::to_string(i), false, random_bytes(1'000'000, 70 + i), 0644, 0});
  }
  entries.push_back({"e", true, "", 0755, 0});
  for (int i = 0; i < 6; ++i) {
    entries.push_back({"e/g" + std::to_string(i), false, random_bytes(1'000 + i, 80 + i), 0644, 0});
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  for (const char* flush : {"each", "whole"}) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(std::string(flush) + (damaged ? ", cut by a missing chunk" : ""));
      TempDir dir;
      {
        auto repo = TargetRepository::open(dir / "repo");
        ASSERT_TRUE(repo.ok());
        const auto point = build_point(entries, "snap-durable");
        store_point(*repo, repository_keys(), point);
        ASSERT_TRUE(commit_point(*repo, "commit-0001", point).ok());
        if (damaged) fs::remove(*repo->object_path(chunks_of(point, "e/g2").at(0)));
      }
      const fs::path logs = dir / "trace";
      // -ff: one log per thread, so no call is split across lines.
      run_command("env VYR_DURABILITY_REPOSITORY='" + (dir / "repo").string() + "' VYR_DURABILITY_DESTINATION='" +
                  (dir / "out").string() + "' VYR_DURABILITY_FLUSH=" + flush +
                  (damaged ? " VYR_DURABILITY_FAILS=1" : "") +
                  " ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -ff -ttt -T -qq "
                  "-e trace=openat,write,close,fsync,fdatasync,syncfs,renameat,renameat2 -o '" +
                  logs.string() + "' '" + self.string() +
                  "' --gtest_filter=ChildProcessRestoreDurability.Restore >/dev/null 2>&1");
      const RestoreTrace trace = read_restore_trace(dir.path());
      EXPECT_GT(trace.writing_threads, 1u) << "the files were not written by several threads";
      if (std::string(flush) == "whole") {
        EXPECT_FALSE(trace.whole_flushes.empty());
      } else {
        EXPECT_TRUE(trace.whole_flushes.empty());
      }
      trace.expect_durable();
      // Both folders' files, or those before the missing chunk: what an
      // in-order restore leaves.
      ASSERT_EQ(trace.renamed(), damaged ? 8u : 12u);
      EXPECT_EQ(read_file(dir / "out/d/f5"), entries[6].content);
      EXPECT_EQ(fs::exists(dir / "out/e/g1"), true);
      EXPECT_EQ(fs::exists(dir / "out/e/g2"), !damaged);
      EXPECT_EQ(fs::exists(dir / "out/e/g5"), !damaged);
      std::size_t left = 0;
      for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
        left += e.path().filename().string().starts_with(".vyr-restoring");
      }
      EXPECT_EQ(left, 0u) << "a temporary file was left behind";
    }
  }
}

// The unprivileged restore below: the recovery point, and what is planted in
// the destination while the restore is paused.
std::vector<aw::SourceEntry> seam_entries() {
  return {{"sub", true, "", 0755, 0},
          {"sub/a-secret.txt", false, "private content", 0600, 0},
          {"sub/b.txt", false, "b content", 0644, 0},
          {"sub/b2.txt", false, "b2 content", 0644, 0},
          {"sub/deeper", true, "", 0755, 0},
          {"sub/deeper/c.txt", false, "c content", 0644, 0}};
}

// Pauses at the first file between its write and its rename: tells the
// parent on one fifo, waits for a line on another.
void pause_once(const std::string& relative_path, const std::string& temp_name) {
  static bool paused = false;
  if (paused) return;
  paused = true;
  const std::string line = relative_path + "\n" + temp_name + "\n";
  int events = ::open(std::getenv("VYR_SEAM_EVENTS"), O_WRONLY | O_CLOEXEC);
  if (events < 0 || ::write(events, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::close(events);
  int go = ::open(std::getenv("VYR_SEAM_GO"), O_RDONLY | O_CLOEXEC);
  char c = 0;
  if (go < 0 || ::read(go, &c, 1) != 1) std::abort();
  ::close(go);
}

// Runs as the unprivileged child of the test below.
TEST(ChildProcessRestoreSeam, RestoreWithAPause) {
  const char* repo_path = std::getenv("VYR_SEAM_REPOSITORY");
  if (repo_path == nullptr) GTEST_SKIP() << "runs only as a child of the unprivileged restore test";
  ASSERT_NE(::geteuid(), 0u);
  auto repo = TargetRepository::open(repo_path);
  ASSERT_TRUE(repo.ok()) << repo.error().message();
  detail::set_before_rename_hook(pause_once);
  // One writer and batches of one file: only a restore in order, two files
  // ahead of its renames, is sure to pause before it has walked on into
  // sub/deeper, where the parent plants a link.
  detail::set_batch_files(1);
  auto r = repo->restore_snapshot("commit-0001", repository_keys(), std::getenv("VYR_SEAM_DESTINATION"),
                                  Parallelism{1});
  detail::set_before_rename_hook(nullptr);
  // The link planted in place of sub/deeper is refused, not followed.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote restore path is unsafe");
}

// The two lines the paused child sends, waiting at most a minute.
std::vector<std::string> read_pause(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

int exit_status_of(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UnprivilegedRestore, PrivateWhileRestoredAndNoLinkFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two unprivileged users";
  ASSERT_EQ(::access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is missing";
  TempDir dir;
  const auto keys = repository_keys();
  {
    auto repo = TargetRepository::open(dir / "repo");
    ASSERT_TRUE(repo.ok());
    const auto point = build_point(seam_entries(), "snap-seam");
    store_point(*repo, keys, point);
    ASSERT_TRUE(commit_point(*repo, "commit-0001", point).ok());
  }
  // Outside the destination, writable by the restoring user: a restore that
  // followed a link would land here.
  write_file(dir / "outside/victim.txt", "untouched", 0644);
  const fs::path events = dir / "events";
  const fs::path go = dir / "go";
  ASSERT_EQ(::mkfifo(events.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const fs::path self = dir / "child-tests";
  fs::copy_file("/proc/self/exe", self);
  ::chmod(self.c_str(), 0755);
  run_command("chown -R 65534:65534 '" + dir.path().string() + "'");
  ::chmod(dir.path().c_str(), 0755);
  const fs::path dest = dir / "restored";
  // Held open read-write here, so that neither side's open waits for the
  // other and a child that dies leaves the parent a deadline, not a hang.
  const int event_fd = ::open(events.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int go_fd = ::open(go.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(event_fd, 0);
  ASSERT_GE(go_fd, 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::umask(022);
    ::setenv("VYR_SEAM_REPOSITORY", (dir / "repo").c_str(), 1);
    ::setenv("VYR_SEAM_DESTINATION", dest.c_str(), 1);
    ::setenv("VYR_SEAM_EVENTS", events.c_str(), 1);
    ::setenv("VYR_SEAM_GO", go.c_str(), 1);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.c_str(),
            "--gtest_filter=ChildProcessRestoreSeam.RestoreWithAPause", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto pause = read_pause(event_fd);
  ::close(event_fd);
  if (pause.size() != 2) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "the restore never paused";
  }
  ASSERT_EQ(pause[0], "sub/a-secret.txt");
  const std::string& temp = pause[1];

  // Paused between write and rename: the temporary file is complete, 0600,
  // and another unprivileged user cannot read it; the final name is absent.
  const fs::path temp_path = dest / "sub" / temp;
  EXPECT_EQ(mode_of(temp_path), 0600u);
  EXPECT_EQ(read_file(temp_path), "private content");
  EXPECT_FALSE(fs::exists(dest / "sub/a-secret.txt"));
  EXPECT_NE(exit_status_of("setpriv --reuid=1 --regid=1 --clear-groups cat '" + temp_path.string() +
                           "' >/dev/null 2>&1"),
            0);
  EXPECT_EQ(exit_status_of("setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + temp_path.string() +
                           "' >/dev/null 2>&1"),
            0);

  // Links planted inside the destination's sub-folder, after its checks.
  fs::create_symlink(dir / "outside/victim.txt", dest / "sub/b.txt");
  fs::create_directory_symlink(dir / "outside", dest / "sub/deeper");
  ASSERT_EQ(::write(go_fd, "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(go_fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Nothing outside changed; the link at b.txt was replaced, not written
  // through; the private file has its mode.
  EXPECT_EQ(read_file(dir / "outside/victim.txt"), "untouched");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(dest / "sub/b.txt"));
  EXPECT_EQ(read_file(dest / "sub/b.txt"), "b content");
  EXPECT_EQ(mode_of(dest / "sub/b.txt"), 0644u);
  EXPECT_EQ(read_file(dest / "sub/a-secret.txt"), "private content");
  EXPECT_EQ(mode_of(dest / "sub/a-secret.txt"), 0600u);
  EXPECT_TRUE(fs::is_symlink(dest / "sub/deeper"));
  for (const auto& e : fs::recursive_directory_iterator(dest)) {
    EXPECT_EQ(e.path().filename().string().find("vyr-restoring"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace vyr::repository
