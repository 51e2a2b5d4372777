/*
 * Starts real programs and checks what they receive and what comes back from them: output lines,
 * exit status, or the system's reason when a start fails. Child::spawn gives a shared handle whose
 * wait delivers output to a callback and returns the exit, while kill may come from another
 * thread, from inside that callback or after the exit. run_capture and run_capture_bounded collect
 * both streams whole, the latter with a size and a time limit. The tests rely on Linux facilities
 * such as /proc and on standard programs at fixed paths. Environment variables belong to the whole
 * process, so the test that sets them removes them again.
 */
#include "vyr/common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using vyr::process::Child;
using vyr::process::Command;
using vyr::process::Exit;
using vyr::process::run_capture;
using vyr::process::Stream;

namespace {

using Lines = std::vector<std::pair<Stream, std::string>>;

// Test scripts only: the code under test never runs a shell.
Command sh(const std::string& script) { return Command{"/bin/sh", {"-c", script}, {}, {}}; }

// Lines from both streams share one list in the order of delivery. The order between two separate
// pipes is not fixed, so tests that use both compare one stream at a time with only().
struct Outcome {
  Exit exit;
  Lines lines;
};

// Runs a command to its end and records its lines. A failed start is reported as a test failure
// and gives an empty Outcome, so the caller's own checks still run. Each line is copied because a
// string_view does not own its bytes.
Outcome run_lines(const Command& command) {
  auto child = Child::spawn(command);
  EXPECT_TRUE(child.ok()) << (child ? "" : child.error());
  if (!child) return {};
  Outcome run;
  run.exit = (*child)->wait([&](Stream s, std::string_view line) {
    run.lines.emplace_back(s, std::string(line));
  });
  return run;
}

Lines only(const Lines& lines, Stream s) {
  Lines out;
  for (const auto& l : lines) {
    if (l.first == s) out.push_back(l);
  }
  return out;
}

// getline drops the line feed and yields no extra empty line for the one that ends the text.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using Clock = std::chrono::steady_clock;

TEST(ProcessTest, DeliversLinesWithTheirTerminatorsAndBytesAsRead) {
  // printf in the shell interprets the doubled escapes, so the child really writes these bytes.
  // Both streams end without a line feed, and the unfinished piece still has to be delivered as a
  // line.
  Outcome run = run_lines(sh("printf 'one\\ntwo\\r\\n\\nlast'; "
                         "printf '\\377\\376bad \\300\\200\\n\\200' >&2"));
  EXPECT_TRUE(run.exit.success());
  EXPECT_EQ(only(run.lines, Stream::out),
            (Lines{{Stream::out, "one\n"}, {Stream::out, "two\r\n"}, {Stream::out, "\n"},
                   {Stream::out, "last"}}));
  // The literal is split before bad because b, a and d are hex digits and would otherwise be read
  // as part of the \xfe escape.
  EXPECT_EQ(only(run.lines, Stream::err),
            (Lines{{Stream::err, "\xff\xfe" "bad \xc0\x80\n"}, {Stream::err, "\x80"}}));
}

TEST(ProcessTest, LongLinesAndHeavyOutputOnBothStreams) {
  // Lines longer than any read, and more output on each stream than a pipe
  // holds, so reading one stream at a time would stall the child.
  Outcome run = run_lines(sh("head -c 200000 /dev/zero | tr '\\0' x; echo; "
                         "head -c 70000 /dev/zero | tr '\\0' y >&2; echo >&2; "
                         "head -c 90000 /dev/zero | tr '\\0' z"));
  EXPECT_TRUE(run.exit.success());
  EXPECT_EQ(only(run.lines, Stream::out),
            (Lines{{Stream::out, std::string(200000, 'x') + "\n"},
                   {Stream::out, std::string(90000, 'z')}}));
  EXPECT_EQ(only(run.lines, Stream::err),
            (Lines{{Stream::err, std::string(70000, 'y') + "\n"}}));

  // Four rounds of 300000 bytes make the 1200000 expected on each stream. The streams take turns,
  // so a reader that drained one to its end before touching the other would leave the child
  // blocked on the second.
  auto captured = run_capture(sh("for i in 1 2 3 4; do "
                                 "head -c 300000 /dev/zero | tr '\\0' e >&2; "
                                 "head -c 300000 /dev/zero | tr '\\0' o; done"));
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_TRUE(captured->exit.success());
  EXPECT_EQ(captured->out, std::string(1200000, 'o'));
  EXPECT_EQ(captured->err, std::string(1200000, 'e'));
}

TEST(ProcessTest, ArgumentsReachTheProgramVerbatim) {
  // A shell would split, expand or unquote each of these. The empty last argument shows as the
  // space before the line feed, since echo joins its arguments with spaces.
  auto captured = run_capture(Command{"/bin/echo", {"a  b", "$HOME", "*", ";", "'q'", ""}, {}, {}});
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(captured->out, "a  b $HOME * ; 'q' \n");
  EXPECT_EQ(captured->err, "");
}

TEST(ProcessTest, ReportsExitCodeOrSignal) {
  // Exactly one of code and signal is set in each case, and the other has to be empty rather than
  // zero.
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  // $$ is the shell's own pid, so it ends by a signal instead of exiting. 255 is the largest exit
  // status and must still be reported as a code.
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto captured = run_capture(sh(c.script));
    ASSERT_TRUE(captured.ok()) << captured.error();
    EXPECT_EQ(captured->exit.code, c.code);
    EXPECT_EQ(captured->exit.signal, c.signal);
    // An empty optional never equals 0, so this also demands that death by a signal is no success.
    EXPECT_EQ(captured->exit.success(), c.code == 0);
  }
}

TEST(ProcessTest, StandardInputIsAtEndOfFile) {
  // cat without arguments copies its standard input, so it ends at once only if that input is at
  // its end; with an inherited terminal it would wait for typing.
  auto captured = run_capture(Command{"/bin/cat", {}, {}, {}});
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(captured->exit.code, 0);
  EXPECT_EQ(captured->out, "");
}

TEST(ProcessTest, EnvironmentIsInheritedWithAdditionsAndOverrides) {
  ASSERT_EQ(::setenv("VYR_PT_KEPT", "kept value", 1), 0);
  ASSERT_EQ(::setenv("VYR_PT_OVERRIDDEN", "inherited", 1), 0);
  ASSERT_EQ(::setenv("VYR_PT_DROPPED", "inherited", 1), 0);
  ASSERT_EQ(::setenv("VYR_PT_DROPPED_BUT_SET", "inherited", 1), 0);
  ASSERT_EQ(::setenv("VYR_PT_FAMILY_ONE", "inherited", 1), 0);
  ASSERT_EQ(::setenv("VYR_PT_FAMILY_SET", "inherited", 1), 0);
  Command cmd{"/usr/bin/env", {}, {}, {}};
  // Of two entries with the same name the later one wins, and an entry here wins over both an
  // inherited value and a request to drop that name. An empty value is still a set variable.
  cmd.env = {{"VYR_PT_OVERRIDDEN", "ours"},
             {"VYR_PT_ADDED", "first"},
             {"VYR_PT_ADDED", "second"},
             {"VYR_PT_EMPTY", ""},
             {"VYR_PT_DROPPED_BUT_SET", "ours"},
             {"VYR_PT_FAMILY_SET", "ours"}};
  // Dropping a name that was never set is no error.
  cmd.unset_env = {"VYR_PT_DROPPED", "VYR_PT_DROPPED_BUT_SET", "VYR_PT_NEVER_SET"};
  // The prefix drops both inherited FAMILY variables, yet VYR_PT_FAMILY_SET comes back with the
  // value given above.
  cmd.unset_env_prefixes = {"VYR_PT_FAMILY_"};
  auto captured = run_capture(cmd);
  // Cleaned up before the first assertion that can leave the test, so a failure does not pass
  // these variables on to later tests.
  for (const char* name : {"VYR_PT_KEPT", "VYR_PT_OVERRIDDEN", "VYR_PT_DROPPED", "VYR_PT_DROPPED_BUT_SET",
                           "VYR_PT_FAMILY_ONE", "VYR_PT_FAMILY_SET"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(captured.ok()) << captured.error();
  std::vector<std::string> ours;
  for (const auto& line : split_lines(captured->out)) {
    if (line.starts_with("VYR_PT_")) ours.push_back(line);
  }
  // Sorted because the order of the child's environment is not part of what is checked.
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"VYR_PT_ADDED=second", "VYR_PT_DROPPED_BUT_SET=ours", "VYR_PT_EMPTY=",
                                            "VYR_PT_FAMILY_SET=ours", "VYR_PT_KEPT=kept value",
                                            "VYR_PT_OVERRIDDEN=ours"}));
  // Variables nobody mentioned are inherited as well. The line feed in the search keeps a name
  // that merely ends in PATH from matching.
  EXPECT_NE(captured->out.find("\nPATH="), std::string::npos);
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  // mkdtemp replaces the six X characters in place, which is why the template is a writable
  // string.
  std::string templ = (fs::temp_directory_path() / "vyr-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  // pwd prints the resolved path, which would differ from the template if the temporary folder is
  // reached through a symbolic link.
  fs::path dir = fs::canonical(templ);
  Command cmd{"/bin/pwd", {}, {}, dir};
  auto captured = run_capture(cmd);
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(captured->out, dir.string() + "\n");
  fs::remove_all(dir);
}

TEST(ProcessTest, SpawnFailuresCarryTheSystemReason) {
  std::string templ = (fs::temp_directory_path() / "vyr-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  fs::path dir = templ;
  std::ofstream(dir / "script") << "#!/bin/sh\necho hi\n";
  ::chmod((dir / "script").c_str(), 0644);
  // Executable but without an interpreter line: the kernel refuses it, whereas a shell or execvp
  // would run it as a shell script. The temporary stream closes at the end of the statement, which
  // matters because Linux will not execute a file still open for writing.
  std::ofstream(dir / "no-interpreter-line") << "echo hi\n";
  ::chmod((dir / "no-interpreter-line").c_str(), 0755);

  struct Case {
    const char* name;
    Command command;
    std::string expected;
  };
  // Problems found by the system and arguments that cannot be passed on faithfully report in the
  // same form. A NUL would cut the argument a, NUL, b down to a. A variable named A=B with the
  // value c would become A=B=c, which the program reads as A with the value B=c.
  const std::vector<Case> cases = {
      {"missing program", {"/nonexistent/vyr-engine", {}, {}, {}}, "No such file or directory"},
      {"no PATH search", {"sh", {"-c", "true"}, {}, {}}, "No such file or directory"},
      {"not executable", {dir / "script", {}, {}, {}}, "Permission denied"},
      {"a folder", {dir, {}, {}, {}}, "Permission denied"},
      {"no shell fallback", {dir / "no-interpreter-line", {}, {}, {}}, "Exec format error"},
      {"missing working directory", {"/bin/true", {}, {}, dir / "absent"},
       "No such file or directory"},
      {"NUL in an argument", {"/bin/echo", {std::string("a\0b", 3)}, {}, {}},
       "Invalid argument"},
      {"= in an environment name", {"/bin/true", {}, {{"A=B", "c"}}, {}}, "Invalid argument"},
      {"empty environment name", {"/bin/true", {}, {{"", "c"}}, {}}, "Invalid argument"},
      {"NUL in an environment value", {"/bin/true", {}, {{"A", std::string("b\0c", 3)}}, {}}, "Invalid argument"},
      {"= in a dropped name", {"/bin/true", {}, {}, {}, false, 0, {"A=B"}}, "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Child::spawn(c.command);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), c.expected);
    // The capture helper has to pass on the same reason, not wrap or replace it.
    auto captured = run_capture(c.command);
    ASSERT_FALSE(captured.ok());
    EXPECT_EQ(captured.error(), c.expected);
  }
  fs::remove_all(dir);
}

TEST(ProcessTest, KillFromAnotherThreadEndsWait) {
  auto child = Child::spawn(Command{"/bin/sleep", {"30"}, {}, {}});
  ASSERT_TRUE(child.ok()) << child.error();
  std::shared_ptr<Child> c = *child;
  // Several threads kill at once, and keep killing after the reap.
  std::atomic<bool> waiting{false};
  // Set only after wait has returned, when the child has been reaped and its pid may already
  // belong to another process. The kills that follow must therefore not signal that number any
  // more.
  std::atomic<bool> reaped{false};
  std::atomic<bool> stop{false};
  std::atomic<int> kills_after_reap{0};
  std::vector<std::thread> killers;
  for (int i = 0; i < 4; ++i) {
    killers.emplace_back([&] {
      while (!waiting) std::this_thread::yield();
      while (!stop) {
        // Read before the kill, so a kill is counted only if it began after the reap; reading it
        // afterwards could count one that overlapped it.
        const bool after = reaped;
        c->kill();
        if (after) ++kills_after_reap;
      }
    });
  }
  auto start = Clock::now();
  // Releases the killers just before the wait, so the first kill may land either before wait
  // begins or while it is reading.
  waiting = true;
  Exit exit = c->wait([](Stream, std::string_view) {});
  auto elapsed = Clock::now() - start;
  reaped = true;
  // The loop below needs 100 late kills, and this deadline keeps a stuck killer thread from
  // hanging the test.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (kills_after_reap < 100 && Clock::now() < give_up) std::this_thread::yield();
  stop = true;
  for (auto& t : killers) t.join();
  EXPECT_GE(kills_after_reap.load(), 100);
  // Left alone, sleep would exit with code 0 after 30 seconds, so the signal together with the
  // short time shows that the kill ended it.
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_FALSE(exit.code);
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // Later waits give the same answer.
  EXPECT_EQ(c->wait([](Stream, std::string_view) {}).signal, SIGKILL);
}

TEST(ProcessTest, KillAfterExitIsHarmless) {
  auto child = Child::spawn(sh("echo done"));
  ASSERT_TRUE(child.ok()) << child.error();
  std::shared_ptr<Child> c = *child;
  // Exited but not yet reaped: the signal reaches nothing and the exit
  // status stands.
  siginfo_t info{};
  // WNOWAIT blocks until the child has exited but leaves it waitable, so its status is still there
  // for wait to collect below.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(c->pid()), &info, WEXITED | WNOWAIT), 0);
  c->kill();
  std::string out;
  Exit exit = c->wait([&](Stream, std::string_view line) { out.append(line); });
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(out, "done\n");
  c->kill();
  c->kill();
  // wait has collected the child, so the system no longer knows it as ours. A child left as a
  // zombie would be returned here instead.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(c->pid()), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, KillEndsWaitEvenWhenAGrandchildHoldsThePipes) {
  // The background sleep inherits the output pipes, and exec then turns the shell itself into the
  // second sleep. Killing the child leaves the first sleep running, and the pipes would not reach
  // their end for 60 seconds.
  auto child = Child::spawn(sh("/bin/sleep 60 & echo $!; exec /bin/sleep 60"));
  ASSERT_TRUE(child.ok()) << child.error();
  std::shared_ptr<Child> c = *child;
  std::string out;
  // The kill comes once the shell has printed the grandchild's pid, so the
  // grandchild is known to hold the pipes by then.
  std::promise<void> printed;
  std::thread killer([&, started = printed.get_future()] {
    // The time limit lets the kill go ahead even if no line ever arrives, so a broken start cannot
    // block the test for good.
    started.wait_for(std::chrono::seconds(20));
    c->kill();
  });
  bool first = true;
  auto start = Clock::now();
  Exit exit = c->wait([&](Stream, std::string_view line) {
    out.append(line);
    // The promise may be fulfilled only once; a second set_value would throw, so later lines skip
    // it.
    if (std::exchange(first, false)) printed.set_value();
  });
  auto elapsed = Clock::now() - start;
  killer.join();
  EXPECT_EQ(exit.signal, SIGKILL);
  // Well under the 60 seconds of the grandchild, so wait cannot have waited for the pipes to
  // close.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  pid_t grandchild = static_cast<pid_t>(std::atoi(out.c_str()));
  // A failed conversion gives 0, and signalling pid 0 would hit the whole process group of the
  // test. The check stops the test before that.
  ASSERT_GT(grandchild, 1) << out;
  ::kill(grandchild, SIGKILL);
}

// True once `pid` has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No readable stat file means that the process is gone.
  if (!std::getline(stat, text)) return true;
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last closing one is sought. The state letter follows two characters later: in "123 (sleep) Z
  // 1" the parenthesis is at index 10 and the Z at 12.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ProcessTest, KillOfAGroupLeaderEndsWhatItStarted) {
  // The shell's wait keeps it alive as the group leader while the helper runs in the same group.
  Command command = sh("/bin/sleep 60 & echo $!; wait");
  command.own_process_group = true;
  auto child = Child::spawn(command);
  ASSERT_TRUE(child.ok()) << child.error();
  std::shared_ptr<Child> c = *child;
  EXPECT_EQ(::getpgid(c->pid()), c->pid());
  pid_t helper = 0;
  // The helper's pid is the first line; kill as soon as it is known.
  Exit exit = c->wait([&](Stream stream, std::string_view line) {
    // The kill comes from inside the callback, on the very thread that is in wait, so kill must
    // not depend on anything wait holds during delivery. The zero check makes only the first line
    // count as the pid.
    if (stream == Stream::out && helper == 0) {
      helper = static_cast<pid_t>(std::atoi(std::string(line).c_str()));
      c->kill();
    }
  });
  EXPECT_EQ(exit.signal, SIGKILL);
  ASSERT_GT(helper, 1);
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  // The helper is a grandchild, so this process cannot wait for it and has to poll. The signal
  // takes effect on its own time, even after wait has returned.
  while (!process_ended(helper) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(process_ended(helper)) << "the helper " << helper << " outlived the kill";
  if (!process_ended(helper)) ::kill(helper, SIGKILL);
}

TEST(ProcessTest, DroppingAnUnwaitedChildEndsIt) {
  auto child = Child::spawn(Command{"/bin/sleep", {"30"}, {}, {}});
  ASSERT_TRUE(child.ok()) << child.error();
  // Kept aside because the handle is gone after the next statement.
  pid_t pid = (*child)->pid();
  // Overwriting the result drops the only shared pointer, so destroying the Child has to both kill
  // and reap the process. If it were still running, waitid below would return 0 instead of -1.
  child = vyr::err(std::string("dropped"));
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped: no zombie left behind
}

// Descriptors of this process that a child may inherit (opened without
// close-on-exec by whoever started the tests), by number, with their target.
std::map<std::string, std::string> inheritable_descriptors() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int flags = ::fcntl(fd, F_GETFD);
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && !ec) out[e.path().filename()] = target;
  }
  return out;
}

TEST(ProcessTest, NoDescriptorLeaksIntoChildren) {
  // Taken before anything is spawned, so that a descriptor opened by the code under test cannot
  // end up among the excused ones.
  const auto inheritable = inheritable_descriptors();
  // A running child keeps its pipes open in this process meanwhile.
  auto other = Child::spawn(Command{"/bin/sleep", {"30"}, {}, {}});
  ASSERT_TRUE(other.ok()) << other.error();
  // ls lists its own open descriptors, each as a number, an arrow and a target, which shows what a
  // new child really received.
  auto captured = run_capture(Command{"/bin/ls", {"-l", "/proc/self/fd"}, {}, {}});
  (*other)->kill();
  (*other)->wait([](Stream, std::string_view) {});
  ASSERT_TRUE(captured.ok()) << captured.error();
  int standard_pipes = 0;
  for (const auto& line : split_lines(captured->out)) {
    auto arrow = line.find(" -> ");
    // Skips the total line that ls prints first.
    if (arrow == std::string::npos) continue;
    const std::string target = line.substr(arrow + 4);
    // The number is the last word before the arrow: a line ending in "12:00 3 -> /dev/null" gives
    // 3.
    const auto space = line.rfind(' ', arrow - 1);
    const std::string fd = line.substr(space + 1, arrow - space - 1);
    if (fd == "0" || fd == "1" || fd == "2") {
      standard_pipes += target.starts_with("pipe:");
    } else if (!(target.starts_with("/proc/") && target.ends_with("/fd"))) {  // ls's own
      // Number and target both have to match, since a leaked descriptor could have taken a number
      // that was inheritable with another target.
      auto it = inheritable.find(fd);
      EXPECT_TRUE(it != inheritable.end() && it->second == target) << "leaked: " << line;
    }
  }
  // Standard input is a pipe too, not only the two outputs.
  EXPECT_EQ(standard_pipes, 3) << captured->out;
}

TEST(ProcessTest, SigpipeIgnoredHereAndDefaultInChildren) {
  // Ignored signals stay ignored across exec, so the child needs SIGPIPE put back to its default.
  // grep is run directly and reads its own status, with no shell in between to change it.
  auto captured = run_capture(Command{"/bin/grep", {"^SigIgn:", "/proc/self/status"}, {}, {}});
  ASSERT_TRUE(captured.ok()) << captured.error();
  unsigned long long ignored =
      std::stoull(captured->out.substr(std::strlen("SigIgn:")), nullptr, 16);
  // The mask is hexadecimal with signal n at bit n-1. SIGPIPE is 13 on Linux, so an ignored one
  // would show as 1000.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << captured->out;

  // Writing to a pipe nobody reads fails instead of ending the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Under the default action this write would end the whole test program, so getting an error back
  // shows that the signal is ignored here.
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(ProcessTest, ManyThreadsSpawnAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // Each word is unique across threads and runs, so output that reached the wrong capture
        // would be noticed.
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        auto captured = run_capture(Command{"/bin/echo", {word}, {}, {}});
        // The failed result is tested first, because the other two conditions read the capture
        // itself.
        if (!captured || captured->out != word + "\n" || !captured->exit.success()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace

namespace {

// A bounded capture ends a child that writes too much (with or without line
// feeds) or runs too long, and keeps what a well-behaved one wrote.
TEST(ProcessTest, BoundedCaptureStopsFloodsAndHangs) {
  using vyr::process::run_capture_bounded;
  const auto limit = std::chrono::seconds(10);
  // The line is exactly 13 bytes with its line feed, so output that just fills the limit is no
  // overflow. What goes to standard error does not count towards it.
  auto fits = run_capture_bounded(sh("printf 'VYR Target 1\\n'; echo noise >&2"), 13, limit);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_TRUE(fits->exit.success());
  EXPECT_EQ(fits->out, "VYR Target 1\n");
  EXPECT_FALSE(fits->out_overflow);
  EXPECT_FALSE(fits->timed_out);

  // cat sends zeros without a single line feed and yes sends endless short lines, so the limit has
  // to hold for both unfinished and complete lines. exec puts the program in the shell's place, so
  // the kill hits the writer itself.
  for (const char* flood : {"exec cat /dev/zero", "exec yes"}) {
    const auto start = Clock::now();
    auto flooded = run_capture_bounded(sh(flood), 256, limit);
    ASSERT_TRUE(flooded.ok()) << flooded.error();
    EXPECT_TRUE(flooded->out_overflow) << flood;
    // One byte beyond the limit of 256 is kept, and nothing after it.
    EXPECT_EQ(flooded->out.size(), 257u) << flood;
    EXPECT_FALSE(flooded->exit.success()) << flood;
    // Half of the 10 second limit, so it was the overflow and not the timeout that ended the
    // child.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << flood;
  }

  const auto start = Clock::now();
  // The child writes before it hangs, to show that output from before the timeout is kept. Left
  // alone it would run for 30 seconds.
  auto hung = run_capture_bounded(sh("echo started; exec sleep 30"), 256, std::chrono::milliseconds(300));
  ASSERT_TRUE(hung.ok()) << hung.error();
  EXPECT_TRUE(hung->timed_out);
  EXPECT_EQ(hung->out, "started\n");
  EXPECT_EQ(hung->exit.signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A program that cannot start is an error result, not a capture with the timeout or overflow
  // flag set.
  auto missing = run_capture_bounded(Command{"/nonexistent/program", {}, {}, {}}, 256, limit);
  EXPECT_FALSE(missing.ok());
}

}  // namespace
