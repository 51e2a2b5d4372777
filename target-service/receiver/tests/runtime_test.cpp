// The receiver's runtime (its cycle, readiness record and start-up sweep)
// against the fake relay.
//
// Killed with SIGKILL again and again while agents keep sending, with a second process verifying in the same repository part of
// the time (as the desktop's "Receive now" may). After every kill: each
// published commit verifies, no final name holds an unfinished file, and
// the next start's sweep leaves no temporary file or staging tree that no
// living writer owns, while the other process's tree is never touched.
//
// The seed is printed; VYR_TEST_SEED=<n> reruns one sequence, and
// VYR_TEST_KILLS=<n> changes the number of kills (200 by default).
//
// A cycle longer than the desktop's freshness window keeps its record
// fresh while it makes progress, and a stuck one lets it go stale. The times
// are scaled down (a 4 s window for 90 s); VYR_TEST_FULL_SCALE=1 runs the
// progressing part at full scale, a cycle of about three minutes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../../client/tests/receive_suite.hpp"
#include "vyr/common/files.hpp"
#include "vyr/receiver/receive_loop.hpp"
#include "vyr/state/readiness.hpp"

namespace vyr::receiver {
namespace {

using namespace vyr::client::testing;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

class ReceiverRuntime : public ReceiveSuite {
 protected:
  void SetUp() override {
    ReceiveSuite::SetUp();
    state_ = home_.path() / "state";
    ASSERT_TRUE(client::config::save_atomic(state_ / "config.json", config_).ok());
    auto keys = client::repository_keys(secrets_);
    ASSERT_TRUE(keys.ok());
    keys_.emplace(std::move(*keys));
  }
  void TearDown() override {
    stop_verifier();
    ReceiveSuite::TearDown();
  }

  Arguments arguments() const {
    return {"--state", state_.string(), "--trust", relay_->pin_file().string()};
  }
  TargetRuntime runtime() const {
    client::ClientOptions options;
    options.ca_file = relay_->ca_file();
    auto loaded = TargetRuntime::load(arguments(), options);
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      std::abort();
    }
    return std::move(loaded).value();
  }

  // A receiver's life in a forked child: its start (the sweep), then cycles
  // until it is killed.
  pid_t start_receiver() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
      TargetRuntime target = runtime();
      target.remove_leftovers();
      const std::atomic<bool> never{false};
      for (;;) (void)target.receive(secrets_, never);
    }
    return pid;
  }

  // The second process: it holds a staging tree of its own for a while,
  // links objects into it and verifies published points there, and writes
  // the word "removed" to its report when its tree is touched while held.
  void start_verifier(std::uint64_t seed) {
    stop_verifier();
    report_ = home_.path() / ("verifier-" + std::to_string(seed));
    verifier_ = ::fork();
    if (verifier_ != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::mt19937_64 rng(seed);
    for (;;) {
      auto main = repository();
      auto staging = client::VerificationStaging::create(main, relay::system_random());
      if (!staging) continue;
      const fs::path mark = staging->path() / "held";
      test_support::write_file(mark, "x");
      auto listed = main.commits();
      if (listed && !listed->empty()) {
        const auto& c = (*listed)[rng() % listed->size()];
        auto verified = main.verify_snapshot(c.commit_id, *keys_);
        if (!verified) test_support::write_file(report_, "unverified " + c.commit_id);
      }
      std::this_thread::sleep_for(microseconds(rng() % 20000));
      if (!fs::exists(mark) || !fs::exists(staging->path() / client::kStagingLockName)) {
        test_support::write_file(report_, "removed");
      }
    }
  }
  void stop_verifier() {
    if (verifier_ <= 0) return;
    ::kill(verifier_, SIGKILL);
    ::waitpid(verifier_, nullptr, 0);
    verifier_ = 0;
  }

  void upload(std::uint64_t n) {
    const auto point = small_point("loop-" + std::to_string(n));
    for (const auto& [id, bytes] : point.objects) kinds_[id] = is_manifest(point, id) ? 2 : 1;
    upload_objects(point);
    put_commit(commit_value(point, commit_id(static_cast<int>(n))));
  }

  // What must hold after every kill.
  void check_published() {
    auto main = repository();
    auto listed = main.commits();
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    for (const auto& c : *listed) {
      if (!verified_.insert(c.commit_id).second) continue;
      auto verified = main.verify_snapshot(c.commit_id, *keys_);
      EXPECT_TRUE(verified.ok()) << c.commit_id << ": " << verified.error().message();
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(config_.repository_path / "objects", ec), end; !ec && it != end;
         it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!name.ends_with(".vyrobj") || !authentic_.insert(name).second) continue;
      const std::string id = path.stem().string();
      ASSERT_EQ(kinds_.count(id), 1u) << path;
      auto bytes = main.read_object_bytes(id);
      ASSERT_TRUE(bytes.ok());
      auto authentic = repository::authenticate_encoded_object(*keys_, kinds_[id], id, *bytes);
      EXPECT_TRUE(authentic.ok()) << id << ": " << authentic.error().message();
    }
    if (fs::exists(state_ / "readiness.json")) {
      auto record = state::readiness::load(state_ / "readiness.json");
      EXPECT_TRUE(record.ok()) << record.error().message();
    }
    auto evidence = state::evidence::load(*state::evidence::default_path());
    EXPECT_TRUE(evidence.ok()) << evidence.error().message();
  }

  struct Leftovers {
    std::size_t partials = 0, trees = 0, readiness_temporaries = 0;
    std::string names;  // each found, "!" before one without a living owner
  };
  // The inodes on which some process holds a flock now, read without
  // taking a lock (a probe that took one would itself disturb a maker).
  static std::set<ino_t> locked_inodes() {
    std::set<ino_t> out;
    std::istringstream locks(test_support::read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("FLOCK") == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field, device;
      for (int i = 0; i < 5 && fields >> field; ++i) {
      }
      fields >> device;  // major:minor:inode
      const std::size_t colon = device.rfind(':');
      if (colon != std::string::npos) out.insert(static_cast<ino_t>(std::stoull(device.substr(colon + 1))));
    }
    return out;
  }
  // The temporaries and trees there are, and whether any has no living
  // owner: a .partial or readiness temporary of an ended process, or a
  // staging tree whose lock nobody holds (looked at a few times, as a
  // maker takes its lock just after making its tree).
  Leftovers leftovers(bool& unowned, bool patient = true) const {
    Leftovers found;
    unowned = false;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(config_.repository_path / "objects", ec), end; !ec && it != end;
         it.increment(ec)) {
      count_partial(it->path().filename().string(), found, unowned);
    }
    for (fs::directory_iterator it(config_.repository_path / "commits", ec), end; !ec && it != end; it.increment(ec)) {
      count_partial(it->path().filename().string(), found, unowned);
    }
    for (fs::directory_iterator it(config_.repository_path / "staging", ec), end; !ec && it != end; it.increment(ec)) {
      ++found.trees;
      bool held = false;
      for (int look = 0; look < (patient ? 10 : 1) && !held && fs::exists(it->path()); ++look) {
        struct stat st {};
        held = ::stat((it->path() / client::kStagingLockName).c_str(), &st) == 0 && locked_inodes().count(st.st_ino);
        if (!held && patient) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const bool lost = !held && fs::exists(it->path());
      unowned = unowned || lost;
      found.names += (lost ? " !" : " ") + it->path().filename().string();
    }
    for (fs::directory_iterator it(state_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(".readiness-")) continue;
      ++found.readiness_temporaries;
      const bool lost = files::process_gone(std::stoll(name.substr(11)));
      unowned = unowned || lost;
      found.names += (lost ? " !" : " ") + name;
    }
    return found;
  }
  static void count_partial(const std::string& name, Leftovers& found, bool& unowned) {
    if (!name.ends_with(".partial")) return;
    ++found.partials;
    auto writer = files::temporary_writer(name, ".partial");
    const bool lost = !writer || files::process_gone(*writer);
    unowned = unowned || lost;
    found.names += (lost ? " !" : " ") + name;
  }

  fs::path state_;
  std::optional<repository::RepositoryKeys> keys_;  // made in SetUp
  std::map<std::string, std::uint8_t> kinds_;
  std::set<std::string> verified_, authentic_;
  pid_t verifier_ = 0;
  fs::path report_;
};

TEST_F(ReceiverRuntime, KillsLoseNothingAndLeaveNothingBehind) {
  const std::uint64_t seed = env_number("VYR_TEST_SEED", std::random_device{}());
  const std::uint64_t kills = env_number("VYR_TEST_KILLS", 200);
  std::cout << "ReceiverRuntime seed " << seed << " (rerun with VYR_TEST_SEED=" << seed << ")" << std::endl;
  std::mt19937_64 rng(seed);

  // One uninterrupted cycle of two points gives the span over which kills
  // are spread; a little past it too, into the next cycle's start.
  std::uint64_t uploaded = 0;
  upload(++uploaded);
  upload(++uploaded);
  const auto before = Clock::now();
  {
    TargetRuntime target = runtime();
    const std::atomic<bool> never{false};
    auto first = target.receive(secrets_, never);
    ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "stopped" : first.error().message());
    ASSERT_EQ((*first)->protected_recovery_points, 2u);
  }
  const auto span = std::chrono::duration_cast<microseconds>(Clock::now() - before).count();
  std::uniform_int_distribution<long long> delay(0, span * 9 / 8);
  std::cout << "one cycle of two points: " << span / 1000 << " ms" << std::endl;

  Leftovers seen;
  for (std::uint64_t k = 1; k <= kills; ++k) {
    // The verifier runs during about half of the kills, in stretches.
    if (k % 25 == 1) {
      stop_verifier();
      if (rng() % 2 == 0) start_verifier(rng());
    }
    if (rng() % 2 == 0) upload(++uploaded);
    const pid_t pid = start_receiver();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    check_published();
    if (HasFatalFailure()) return;
    bool unowned = false;
    const Leftovers left = leftovers(unowned, false);
    seen.partials += left.partials;
    seen.trees += left.trees;
    seen.readiness_temporaries += left.readiness_temporaries;
    // The next start (the same sweep, from this process) leaves only what a
    // living writer owns: the verifier's tree and files.
    runtime().remove_leftovers();
    const Leftovers kept = leftovers(unowned);
    EXPECT_FALSE(unowned) << kept.names << " (kill " << k << ", seed " << seed << ")";
    ASSERT_FALSE(fs::exists(report_)) << test_support::read_file(report_) << " (kill " << k << ", seed " << seed << ")";
  }
  stop_verifier();
  std::cout << "after " << kills << " kills: " << seen.partials << " temporary object or commit file(s), " << seen.trees
            << " staging tree(s), " << seen.readiness_temporaries << " readiness temporary file(s) found" << std::endl;

  // A clean run afterwards publishes and acknowledges every point sent.
  TargetRuntime target = runtime();
  target.remove_leftovers();
  const std::atomic<bool> never{false};
  for (int cycle = 0; cycle < 4; ++cycle) ASSERT_TRUE(target.receive(secrets_, never).ok());
  EXPECT_EQ(repository().commits()->size(), uploaded);
  const Json state = relay_state();
  EXPECT_TRUE(state["commits"].empty());
  EXPECT_TRUE(state["commitRejections"].empty());
  check_published();
  bool unowned = true;
  const Leftovers left = leftovers(unowned);
  EXPECT_EQ(left.partials + left.trees + left.readiness_temporaries, 0u) << left.names;
  EXPECT_FALSE(unowned);
}

TEST_F(ReceiverRuntime, ALongCycleReadsAsAliveAndAStuckOneDoesNot) {
  const bool full = env_number("VYR_TEST_FULL_SCALE", 0) != 0;
  // The desktop's window and the record's renewal, and how long each object
  // of a slow point is held before its bytes come: always less than one
  // renewal period, so every period sees some progress.
  const std::int64_t window_s = full ? 90 : 4;
  const auto renewal = full ? kReadinessRenewalPeriod : std::chrono::milliseconds(500);
  const auto hold = full ? std::chrono::milliseconds(13'000) : std::chrono::milliseconds(400);
  TargetRuntime target = runtime();
  if (!full) target.set_renewal_period(renewal);
  const std::atomic<bool> never{false};
  const fs::path record = state_ / "readiness.json";
  const auto lower_bound = vyr::time::system_clock().now() - std::chrono::seconds(1);
  ASSERT_TRUE(target.receive(secrets_, never).ok());  // the first cycle proves the process

  // A cycle in the background; how long it ran, and the most and least
  // fresh the record was seen meanwhile.
  struct Watched {
    double seconds = 0;
    bool always_fresh = true, ever_stale = false;
    double oldest = 0;
  };
  // With `announcing`, another thread announces presence meanwhile, as the
  // heartbeat does: its answers are no progress of the cycle.
  const auto watch = [&](bool announcing) {
    Watched w;
    const auto start = Clock::now();
    auto cycle = std::async(std::launch::async, [&] { return target.receive(secrets_, never); });
    std::atomic<bool> ended{false};
    std::thread heartbeat([&] {
      while (announcing && !ended) {
        EXPECT_TRUE(target.client().announce(target.config(), secrets_).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    while (cycle.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      auto read = state::readiness::load(record);
      const auto now = vyr::time::system_clock().now();
      const bool fresh = read.ok() && read->is_fresh_for_process(client::kTargetVersion,
                                                                 static_cast<std::uint32_t>(::getpid()), lower_bound,
                                                                 now, window_s);
      if (read.ok()) {
        const auto at = vyr::time::to_time_point(*vyr::time::parse_rfc3339(read->successful_at));
        w.oldest = std::max(w.oldest, std::chrono::duration<double>(now - at).count());
      }
      w.always_fresh = w.always_fresh && fresh;
      w.ever_stale = w.ever_stale || !fresh;
    }
    ended = true;
    heartbeat.join();
    EXPECT_TRUE(cycle.get().ok());
    w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return w;
  };

  // A point of 15 objects, each held before it comes.
  std::vector<agent_writer::SourceEntry> entries;
  for (int f = 0; f < 13; ++f) entries.push_back({"file-" + std::to_string(f), false, "slow " + std::to_string(f), 0644, 0});
  const auto slow = seal_point(entries, "snap-slow");
  ASSERT_GT(slow.objects.size(), 13u);
  for (const auto& [id, bytes] : slow.objects) {
    relay_->script("connect", "GET", "/v1/relay/objects/" + id, Json::array({{{"holdMs", hold.count()}}}));
  }
  upload_objects(slow);
  put_commit(commit_value(slow, commit_id(1)));
  const Watched busy = watch(false);
  std::cout << "a cycle of " << slow.objects.size() << " objects lasted " << busy.seconds << " s (window " << window_s
            << " s, renewal every " << renewal.count() << " ms); the record was at most " << busy.oldest << " s old"
            << std::endl;
  EXPECT_GT(busy.seconds, static_cast<double>(window_s));
  EXPECT_TRUE(busy.always_fresh);
  EXPECT_EQ(repository().commits()->size(), 1u);
  if (full) return;

  // One object held for twice the window: nothing moves (presence answers
  // come all the while), the record ages past it, and the cycle's end makes
  // it fresh again.
  const auto stuck = small_point("stuck");
  for (const auto& [id, bytes] : stuck.objects) {
    relay_->script("connect", "GET", "/v1/relay/objects/" + id, Json::array({{{"holdMs", 2 * window_s * 1000}}}));
    break;
  }
  upload_objects(stuck);
  put_commit(commit_value(stuck, commit_id(2)));
  const Watched still = watch(true);
  EXPECT_TRUE(still.ever_stale);
  auto after = state::readiness::load(record);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->is_fresh_for_process(client::kTargetVersion, static_cast<std::uint32_t>(::getpid()), lower_bound,
                                          vyr::time::system_clock().now(), window_s));
}

}  // namespace
}  // namespace vyr::receiver
