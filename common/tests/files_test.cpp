/*
 * Tests the private atomic file writer, the bounded private reader, read_whole and the removal of
 * orphaned temporary files on a real file system. FilesTest supplies a folder; put, slurp, mode_of
 * and snapshot fill and inspect it. Writes that depend on permissions or process limits run
 * through in_child, which forks, optionally drops to an unprivileged user and sends the result
 * back as text made by describe. The cases with that user need the test process to run as root,
 * since they change user ids or file owners.
 */
#include "vyr/common/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vyr::files::read_private_bounded;
using vyr::files::read_whole;
using vyr::files::ReadRefusal;
using vyr::files::write_private_atomic;
using vyr::files::WriteOptions;
using vyr::files::WriteStep;

namespace {

constexpr uid_t kNobody = 65534;

// GoogleTest builds a new fixture for each test, so dir_ is not shared and fixed names such as
// "state.json" cannot collide between tests.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "vyr-files-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ must be writable and holds the real
    // path afterwards. It creates the folder with mode 0700, hence the widening below.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr) << std::strerror(errno);
    dir_ = templ;
    // Reachable by the unprivileged user of the permission tests.
    fs::permissions(dir_, fs::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

// chmod sets the exact mode, because the mode of a file made by ofstream depends on the umask. The
// stream is a temporary, closed at the end of its statement and so before chmod. A failed ASSERT
// leaves put but not the calling test.
void put(const fs::path& p, const std::string& data, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// An error comes back in angle brackets, so that a failed read shows in a comparison instead of
// dereferencing an empty result.
std::string slurp(const fs::path& p) {
  auto r = read_whole(p);
  return r ? *r : "<" + r.error() + ">";
}

// lstat describes a link itself, so a link left at the target is not mistaken for the regular file
// behind it. The value includes the file type, which is why callers compare with S_IFREG | 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode;
}

// Every entry of a folder, recursively, with the content of regular files:
// compared before and after a failed write to show nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // Links are tested first because is_regular_file follows them. Modes and owners are not
    // recorded.
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = "file:" + slurp(e.path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

const char* step_name(WriteStep s) {
  switch (s) {
    case WriteStep::create: return "create";
    case WriteStep::secure: return "secure";
    case WriteStep::sync: return "sync";
    case WriteStep::rename: return "rename";
    case WriteStep::sync_folder: return "sync_folder";
  }
  return "?";
}

// Runs `body` in a forked child, optionally as nobody, and returns what it
// returned. Used where root would bypass the check under test, and for
// limits that must not touch the test process.
std::string in_child(bool as_nobody, const std::function<std::string()>& body) {
  // GoogleTest failures raised inside the child do not reach the parent, so body must report
  // through the string it returns.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The groups go first and the user id last: after setuid the process no longer has the right
    // to change its groups.
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                      ::setuid(kNobody) != 0)) {
      out = "could not drop privileges";
    } else {
      out = body();
    }
    // _exit below skips the exit handlers and stdio buffers copied from the parent, which could
    // otherwise run or print twice.
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to end of file before waiting: a child whose text exceeds the pipe's capacity would block
  // in write while the parent blocked in waitpid. End of file needs the parent's own write end
  // closed, as done above.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  return out;
}

// Gives one line such as "rename: Is a directory", so a test checks the failed step and the system
// message together, and a child can send it through the pipe.
std::string describe(const vyr::Result<void, vyr::files::WriteError>& r) {
  if (r) return "ok";
  return std::string(step_name(r.error().step)) + ": " + r.error().system_message;
}

// The texts are glibc's, as Python's os.strerror gives them.
TEST(SystemErrorText, OsErrorFormCarriesTheNumber) {
  EXPECT_EQ(vyr::files::os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(vyr::files::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(vyr::files::os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

TEST_F(FilesTest, WritesContentPrivatelyWhateverTheCreationMask) {
  // The length is given because of the embedded NUL; a plain literal would stop after the line
  // break.
  const std::string data("line one\n\0binary\xff tail", 22);
  for (bool durable : {true, false}) {
    // Mask 0777 strips the permission bits from a newly created file, so the 0600 checked below
    // has to be set explicitly after creation.
    for (mode_t mask : {0000, 0022, 0777}) {
      SCOPED_TRACE(testing::Message() << "durable " << durable << " umask " << mask);
      fs::path target = dir_ / "state.json";
      // The umask belongs to the whole process, so it is put back before the ASSERT, which could
      // otherwise leave the test with it changed.
      mode_t old_mask = ::umask(mask);
      auto r = write_private_atomic(target, data, WriteOptions{durable, ".tmp"});
      ::umask(old_mask);
      ASSERT_EQ(describe(r), "ok");
      EXPECT_EQ(slurp(target), data);
      EXPECT_EQ(mode_of(target), S_IFREG | 0600);
      EXPECT_EQ(fs::remove(target), true);
      EXPECT_TRUE(fs::is_empty(dir_)) << "temporary file left behind";
    }
  }
}

TEST_F(FilesTest, ReplacesTargetAndNeverFollowsALinkThere) {
  fs::path target = dir_ / "config.json";
  put(target, "old content", 0644);
  ASSERT_EQ(describe(write_private_atomic(target, "new")), "ok");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), S_IFREG | 0600);

  // A link at the target is replaced by a regular file; what it pointed to
  // is left alone.
  fs::path victim = dir_ / "victim";
  put(victim, "victim content", 0644);
  fs::remove(target);
  fs::create_symlink(victim, target);
  ASSERT_EQ(describe(write_private_atomic(target, "replaced")), "ok");
  EXPECT_EQ(mode_of(target), S_IFREG | 0600);
  EXPECT_EQ(slurp(target), "replaced");
  EXPECT_EQ(slurp(victim), "victim content");
  EXPECT_EQ(mode_of(victim), S_IFREG | 0644);

  // A dangling link is replaced too, and nothing is created where it points.
  fs::remove(target);
  fs::create_symlink(dir_ / "nowhere", target);
  ASSERT_EQ(describe(write_private_atomic(target, "again")), "ok");
  EXPECT_EQ(mode_of(target), S_IFREG | 0600);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);  // target and victim only
}

TEST_F(FilesTest, FailedStepLeavesOldTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    // Prepares the folder as root and returns the target to write.
    std::function<fs::path(const fs::path&)> setup;
    bool as_nobody;
    rlim_t file_size_limit;  // 0: none
    std::string expected;
  };
  // 1 MiB, far above the 4096-byte limit of the last case, so that write is cut part-way through.
  const std::string big(1 << 20, 'z');
  const std::vector<Case> cases = {
      {"missing folder",
       [](const fs::path& d) { return d / "absent" / "state.json"; }, false, 0,
       "create: No such file or directory"},
      {"target is a folder",
       [](const fs::path& d) {
         // rename cannot put a file over a folder; the file inside lets the snapshot show that the
         // folder's content stays.
         fs::create_directory(d / "state.json");
         put(d / "state.json" / "inside", "keep");
         return d / "state.json";
       },
       false, 0, "rename: Is a directory"},
      {"folder not writable",
       [](const fs::path& d) {
         put(d / "state.json", "old");
         return d / "state.json";
       },
       true, 0, "create: Permission denied"},
      {"sticky folder, target owned by another user",
       [](const fs::path& d) {
         // The sticky bit lets the unprivileged user create the temporary file here but not rename
         // it over a file that belongs to root, so the failure comes at a later step than in a
         // folder without write permission.
         fs::permissions(d, fs::perms(01777));
         put(d / "state.json", "old", 0644);
         return d / "state.json";
       },
       true, 0, "rename: Operation not permitted"},
      {"file size limit cuts the write short",
       [](const fs::path& d) {
         put(d / "state.json", "old");
         return d / "state.json";
       },
       false, 4096, "create: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / "case";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    fs::path target = c.setup(folder);
    const auto before = snapshot(folder);

    std::string got = in_child(c.as_nobody, [&] {
      // Beyond the limit the kernel sends SIGXFSZ, which ends the process by default; when it is
      // ignored, write fails with EFBIG instead. The limit stays in the child.
      if (c.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{c.file_size_limit, c.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("setrlimit failed");
      }
      return describe(write_private_atomic(target, big));
    });
    EXPECT_EQ(got, c.expected);
    // Equal snapshots mean that the old target is intact and no temporary file remains.
    EXPECT_EQ(snapshot(folder), before);
    fs::remove_all(folder);
  }
}

TEST_F(FilesTest, ConcurrentWritersAlwaysLeaveOneWholeContent) {
  fs::path target = dir_ / "fleet-results.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  // Content of writer w: a length and a letter of its own, so a torn or
  // mixed file is recognised.
  auto content = [](int w) { return std::string(30000 + 1000 * w, static_cast<char>('a' + w)); };
  auto valid = [&](const std::string& s) {
    for (int w = 0; w < kWriters; ++w) {
      if (s == content(w)) return true;
    }
    return false;
  };
  // This first write keeps the reader from finding the target missing and counting that as a bad
  // read.
  ASSERT_EQ(describe(write_private_atomic(target, content(0))), "ok");

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> failed_writes{0};
  std::thread reader([&] {
    while (!done) {
      auto r = read_whole(target);
      if (!r || !valid(*r)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        WriteOptions opts;
        // Rounds 0, 8, 16, 24 and 32 are durable and the other 35 are not, so both kinds of write
        // mix.
        opts.durable = i % 8 == 0;
        if (!write_private_atomic(target, content(w), opts)) ++failed_writes;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers are joined, so the reader goes on until the last write has finished.
  done = true;
  reader.join();

  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(bad_reads, 0);
  EXPECT_TRUE(valid(slurp(target)));
  EXPECT_EQ(mode_of(target), S_IFREG | 0600);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"fleet-results.json"});
}

TEST_F(FilesTest, BoundedPrivateReadRefusals) {
  constexpr std::size_t kMax = 100;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;
    std::optional<ReadRefusal> refusal;  // none: read succeeds
    std::string content;
  };
  // missing is kept for an absent name: a dangling link reports symlink, and a path below a
  // regular file reports io. Opening a fifo for reading normally waits for a writer, so that case
  // would hang if the reader opened it in blocking mode.
  const std::vector<Case> cases = {
      {"private file", [](const fs::path& d) { put(d / "f", "{}"); return d / "f"; },
       std::nullopt, "{}"},
      {"empty file", [](const fs::path& d) { put(d / "f", ""); return d / "f"; }, std::nullopt,
       ""},
      {"exactly the bound",
       [](const fs::path& d) { put(d / "f", std::string(kMax, 'x')); return d / "f"; },
       std::nullopt, std::string(kMax, 'x')},
      {"owner-only read and execute bits",
       [](const fs::path& d) { put(d / "f", "ro", 0500); return d / "f"; }, std::nullopt, "ro"},
      {"link in a folder above is followed",
       [](const fs::path& d) {
         // A link is refused as the last path component; here it is a parent folder.
         fs::create_directory(d / "real");
         put(d / "real" / "f", "via");
         fs::create_directory_symlink(d / "real", d / "alias");
         return d / "alias" / "f";
       },
       std::nullopt, "via"},
      {"missing", [](const fs::path& d) { return d / "absent"; }, ReadRefusal::missing, ""},
      {"one byte over the bound",
       [](const fs::path& d) { put(d / "f", std::string(kMax + 1, 'x')); return d / "f"; },
       ReadRefusal::too_large, ""},
      {"link to a private file",
       [](const fs::path& d) {
         // The file behind the link is private and would be accepted by its own path, so the link
         // alone causes the refusal.
         put(d / "real", "{}");
         fs::create_symlink(d / "real", d / "f");
         return d / "f";
       },
       ReadRefusal::symlink, ""},
      {"dangling link",
       [](const fs::path& d) { fs::create_symlink(d / "none", d / "f"); return d / "f"; },
       ReadRefusal::symlink, ""},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "f"); return d / "f"; },
       ReadRefusal::not_regular, ""},
      {"fifo (must not block)",
       [](const fs::path& d) { ::mkfifo((d / "f").c_str(), 0600); return d / "f"; },
       ReadRefusal::not_regular, ""},
      {"group readable", [](const fs::path& d) { put(d / "f", "{}", 0640); return d / "f"; },
       ReadRefusal::not_private, ""},
      {"others writable", [](const fs::path& d) { put(d / "f", "{}", 0602); return d / "f"; },
       ReadRefusal::not_private, ""},
      {"group execute only",
       [](const fs::path& d) { put(d / "f", "{}", 0610); return d / "f"; },
       ReadRefusal::not_private, ""},
      {"below a regular file",
       [](const fs::path& d) { put(d / "f", "{}"); return d / "f" / "g"; }, ReadRefusal::io,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir_ / "case";
    fs::create_directory(folder);
    auto r = read_private_bounded(c.setup(folder), kMax);
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(static_cast<int>(r.error().kind), static_cast<int>(*c.refusal));
    } else {
      ASSERT_TRUE(r.ok()) << static_cast<int>(r.error().kind) << " " << r.error().system_message;
      EXPECT_EQ(*r, c.content);
    }
    fs::remove_all(folder);
  }
}

TEST_F(FilesTest, ReadsLargeFilesWhole) {
  // Several read chunks, with bytes that are not text.
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 7));
  put(dir_ / "big", data);
  // The bound equals the size and one less is refused below, so the limit is inclusive for large
  // files too.
  auto bounded = read_private_bounded(dir_ / "big", data.size());
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(*bounded, data);
  EXPECT_EQ(read_private_bounded(dir_ / "big", data.size() - 1).error().kind,
            ReadRefusal::too_large);

  // read_whole follows links and makes no privacy test.
  fs::permissions(dir_ / "big", fs::perms(0644));
  fs::create_symlink(dir_ / "big", dir_ / "link");
  auto whole = read_whole(dir_ / "link");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, data);
  auto missing = read_whole(dir_ / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_EQ(read_private_bounded(dir_ / "absent", 10).error().system_message,
            "No such file or directory");
}

TEST_F(FilesTest, FolderSyncFailureAfterTheRenameSaysTheTargetIsReplaced) {
  // A folder that nobody may write and search but not read: the rename
  // works, opening the folder to force it to disk does not.
  fs::path folder = dir_ / "unreadable";
  fs::create_directory(folder);
  put(folder / "state.json", "old");
  // Changing the owner needs root. The unprivileged user must own the folder, since mode 0300
  // grants rights to the owner alone.
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((folder / "state.json").c_str(), kNobody, kNobody), 0);
  fs::permissions(folder, fs::perms(0300));
  // The default options reach sync_folder, the step after rename, so an error from the writer does
  // not imply that the old content is still there.
  const std::string got = in_child(true, [&] { return describe(write_private_atomic(folder / "state.json", "new")); });
  fs::permissions(folder, fs::perms(0700));
  EXPECT_EQ(got, "sync_folder: Permission denied");
  EXPECT_EQ(slurp(folder / "state.json"), "new");
  EXPECT_EQ(snapshot(folder).size(), 1u) << "temporary file left behind";
}

TEST_F(FilesTest, OrphanedTemporariesOfDeadWritersAreRemoved) {
  // A writer that has ended: a child we reaped.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  // Without the wait the child would stay a zombie, and its process id would still count as in
  // use.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string mine = std::to_string(::getpid());
  const std::string gone = std::to_string(dead);
  // Removal applies to names of the form state.json.PID-N.tmp whose process has ended. The names
  // here differ from that form or carry a living process id.
  const std::vector<std::string> kept = {
      "state.json",
      "state.json." + mine + "-3.tmp",        // a living writer (this process)
      "state.json.1-0.tmp",                   // pid 1 lives
      "state.json." + gone + "-1.part",       // another suffix
      "other.json." + gone + "-1.tmp",        // another target
      "state.json." + gone + ".tmp",          // not a writer-unique name
      "state.json.x" + gone + "-1.tmp",
  };
  for (const auto& name : kept) put(dir_ / name, "x");
  put(dir_ / ("state.json." + gone + "-0.tmp"), "left by a killed writer");
  put(dir_ / ("state.json." + gone + "-17.tmp"), "left by a killed writer");

  vyr::files::remove_orphaned_temporaries(dir_ / "state.json");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

}  // namespace
