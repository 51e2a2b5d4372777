#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vyr/common/json.hpp"
#include "vyr/common/time.hpp"
#include "vyr/common/work_progress.hpp"
#include "vyr/state/readiness.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vyr::test_support::mode_of;
using vyr::test_support::read_file;
using vyr::test_support::run_command;
using vyr::test_support::TempDir;
using vyr::test_support::write_file;

constexpr const char* kVersion = "0.4.12-beta.1";

vyr::time::TimePoint at(const char* text) { return vyr::time::to_time_point(*vyr::time::parse_rfc3339(text)); }

TargetReadiness build(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                      std::uint64_t f) {
  auto r = TargetReadiness::from_cycle(kVersion, a, b, c, d, e, f);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return *r;
}

TEST(ReadinessFromCycle, EachCountLandsUnderItsOwnKey) {
  // The cycle's order is not the file's: the fifth count is the rejected
  // objects, the ninth member.
  const TargetReadiness r = build(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(r.ciphertext_objects_received, 1u);
  EXPECT_EQ(r.protected_recovery_points, 2u);
  EXPECT_EQ(r.empty_recovery_points, 3u);
  EXPECT_EQ(r.deferred_recovery_points, 4u);
  EXPECT_EQ(r.rejected_ciphertext_objects, 5u);
  EXPECT_EQ(r.rejected_recovery_points, 6u);
  EXPECT_EQ(r.schema, "vyr.target-readiness.v1");
  EXPECT_EQ(r.version, kVersion);
  EXPECT_EQ(r.process_id, static_cast<std::uint32_t>(::getpid()));

  struct Case {
    std::uint64_t counts[6];
    const char* status;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, "ready"},     {{0, 5, 0, 0, 0, 0}, "ready"},
      {{9, 0, 3, 0, 0, 0}, "ready"},     {{0, 0, 0, 1, 0, 0}, "attention"},
      {{0, 0, 0, 0, 1, 0}, "attention"}, {{0, 0, 0, 0, 0, 1}, "attention"},
  };
  for (const Case& c : cases) {
    const auto& n = c.counts;
    EXPECT_EQ(build(n[0], n[1], n[2], n[3], n[4], n[5]).status, c.status);
  }
}

TEST(ReadinessFromCycle, OneNoncePerProcessAndWholeSeconds) {
  const TargetReadiness a = build(0, 0, 0, 0, 0, 0);
  const TargetReadiness b = build(1, 0, 0, 0, 0, 0);
  EXPECT_EQ(a.process_nonce, b.process_nonce);
  ASSERT_EQ(a.process_nonce.size(), 32u);
  EXPECT_EQ(a.process_nonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Between two seconds: the fraction is cut off, as GNU date writes it.
  vyr::time::FixedClock clock(at("2026-01-02T03:04:05.999Z"));
  auto r = TargetReadiness::from_cycle(kVersion, 0, 0, 0, 0, 0, 0, clock);
  ASSERT_TRUE(r.ok());
  const auto seconds = vyr::time::unix_seconds(clock.now());
  EXPECT_EQ(r->successful_at + "\n",
            run_command("TZ=Europe/Paris date -u -d @" + std::to_string(seconds) + " +%Y-%m-%dT%H:%M:%SZ"));
  EXPECT_EQ(r->successful_at, "2026-01-02T03:04:05Z");
}

class FailingSource final : public relay::RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) override { return false; }
};

// Run in a process of its own (the nonce is drawn once per process).
TEST(ChildProcessReadinessNonce, FailureLastsForTheProcess) {
  FailingSource failing;
  set_process_nonce_source(failing);
  for (int i = 0; i < 2; ++i) {
    auto r = TargetReadiness::from_cycle(kVersion, 0, 0, 0, 0, 0, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "VYR could not establish target process identity");
  }
  // A working source afterwards changes nothing.
  set_process_nonce_source(relay::system_random());
  EXPECT_FALSE(process_nonce().has_value());
  EXPECT_FALSE(TargetReadiness::from_cycle(kVersion, 0, 0, 0, 0, 0, 0).ok());
}

TEST(ReadinessNonce, AFailingFirstDrawFailsEveryLaterRecord) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string out = run_command("'" + self.string() +
                                      "' --gtest_filter=ChildProcessReadinessNonce.FailureLastsForTheProcess 2>&1");
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // Another process draws its own nonce.
  const TargetReadiness r = build(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(r.process_nonce.size(), 32u);
}

TEST(ReadinessSave, FileFormModesAndPlace) {
  TempDir dir;
  const fs::path folder = dir / "made" / "state";
  const fs::path target = folder / "readiness.json";
  const TargetReadiness record = build(3, 1, 2, 0, 0, 0);
  ASSERT_TRUE(readiness::save_atomic(target, record).ok());

  // Python's indented form and one line feed, members in the file's order.
  const std::string bytes = read_file(target);
  const std::string python = run_command(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(json.dumps(d, indent=2)); print(\",\".join(d))' '" + target.string() + "'");
  EXPECT_EQ(python, bytes +
                        "schema,version,successfulAt,status,ciphertextObjectsReceived,protectedRecoveryPoints,"
                        "emptyRecoveryPoints,deferredRecoveryPoints,rejectedCiphertextObjects,"
                        "rejectedRecoveryPoints,processId,processNonce\n");
  EXPECT_TRUE(bytes.ends_with("}\n") && !bytes.ends_with("\n\n"));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  auto back = readiness::load(target);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->process_nonce, record.process_nonce);
  EXPECT_EQ(back->ciphertext_objects_received, 3u);

  // An existing folder with wider bits is narrowed.
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(readiness::save_atomic(target, build(0, 0, 0, 0, 0, 0)).ok());
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "readiness.json");
}

TEST(ReadinessSave, TemporaryFileFaults) {
  TempDir dir;
  const fs::path target = dir / "readiness.json";
  const fs::path temp = dir / (".readiness-" + std::to_string(::getpid()) + ".tmp");

  // A stale file of a dead writer with our process id is cleared.
  write_file(temp, "half a record", 0600);
  ASSERT_TRUE(readiness::save_atomic(target, build(1, 0, 0, 0, 0, 0)).ok());
  EXPECT_FALSE(fs::exists(temp));
  const std::string before = read_file(target);

  // A folder at the temporary name: the storage sentence, the old file kept.
  fs::create_directory(temp);
  auto failed = readiness::save_atomic(target, build(2, 0, 0, 0, 0, 0));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "VYR target storage operation failed");
  EXPECT_EQ(read_file(target), before);
}

TEST(ReadinessSave, RefusedRecordsAndPaths) {
  TempDir dir;
  TargetReadiness bad = build(0, 0, 0, 0, 0, 0);
  bad.status = "attention";
  auto invalid = readiness::save_atomic(dir / "readiness.json", bad);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "VYR target readiness evidence is invalid");
  EXPECT_FALSE(fs::exists(dir / "readiness.json"));

  auto no_parent = readiness::save_atomic("readiness.json", build(0, 0, 0, 0, 0, 0));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "VYR target readiness path is invalid");
}

// The receiver's writer: a renewal rewrites the last cycle's counts with a
// fresh time, only after a recorded cycle and only when work was done since
// the last write; a failed cycle stops renewals until one succeeds.
TEST(ReadinessWriterRenewal, OnlyAfterACycleAndOnlyWhileWorkIsDone) {
  TempDir dir;
  vyr::time::FixedClock clock(at("2026-03-04T05:06:07Z"));
  ReadinessWriter writer(dir / "readiness.json", kVersion, clock);
  const auto renewed = [&] {
    auto r = writer.renew_if_progressing();
    EXPECT_TRUE(r.ok());
    return r.ok() && *r;
  };

  work_progress::advance();
  EXPECT_FALSE(renewed());  // a new process proves itself by a cycle only
  EXPECT_FALSE(fs::exists(writer.path()));

  ASSERT_TRUE(writer.record_cycle(3, 1, 0, 0, 2, 0).ok());
  const TargetReadiness first = *readiness::load(writer.path());
  EXPECT_EQ(first.successful_at, "2026-03-04T05:06:07Z");
  clock.advance(40s);
  EXPECT_FALSE(renewed());  // no work since: the record ages
  EXPECT_EQ(readiness::load(writer.path())->successful_at, "2026-03-04T05:06:07Z");

  work_progress::advance(4096);
  EXPECT_TRUE(renewed());
  TargetReadiness second = *readiness::load(writer.path());
  EXPECT_EQ(second.successful_at, "2026-03-04T05:06:47Z");
  second.successful_at = first.successful_at;
  EXPECT_EQ(readiness::serialize(second).value(), readiness::serialize(first).value());
  EXPECT_FALSE(renewed());

  writer.forget_cycle();
  work_progress::advance();
  clock.advance(40s);
  EXPECT_FALSE(renewed());
  EXPECT_EQ(readiness::load(writer.path())->successful_at, "2026-03-04T05:06:47Z");
  ASSERT_TRUE(writer.record_cycle(0, 0, 0, 0, 0, 0).ok());
  work_progress::advance();
  clock.advance(1s);
  EXPECT_TRUE(renewed());
  EXPECT_EQ(readiness::load(writer.path())->ciphertext_objects_received, 0u);
}

// Renewals on one thread and cycles on another share one temporary name:
// every read in between finds one whole record of this writer.
TEST(ReadinessWriterRenewal, ConcurrentWritesStayWhole) {
  TempDir dir;
  ReadinessWriter writer(dir / "readiness.json", kVersion);
  ASSERT_TRUE(writer.record_cycle(1, 0, 0, 0, 0, 0).ok());
  std::atomic<bool> done{false};
  std::thread renewing([&] {
    while (!done) {
      work_progress::advance();
      EXPECT_TRUE(writer.renew_if_progressing().ok());
    }
  });
  for (std::uint64_t n = 1; n <= 40; ++n) {
    ASSERT_TRUE(writer.record_cycle(n, 0, 0, 0, 0, 0).ok());
    auto read = readiness::load(writer.path());
    ASSERT_TRUE(read.ok()) << read.error().message();
    // A renewal after this cycle carries its counts, never an older one's.
    EXPECT_EQ(read->ciphertext_objects_received, n);
  }
  done = true;
  renewing.join();
}

TEST(ReadinessTemporaries, OnlyThoseOfEndedWritersAreRemoved) {
  TempDir dir;
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const fs::path ended = dir / (".readiness-" + std::to_string(dead) + ".tmp");
  const fs::path ours = dir / (".readiness-" + std::to_string(::getpid()) + ".tmp");
  const fs::path others[] = {dir / ".readiness-12x.tmp", dir / "readiness.json", dir / ".readiness-.tmp"};
  for (const fs::path& p : {ended, ours}) write_file(p, "half", 0600);
  for (const fs::path& p : others) write_file(p, "x", 0600);
  readiness::remove_orphaned_temporaries(dir.path());
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(ours));
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace vyr::state
