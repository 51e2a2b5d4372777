// Run by hand, under testing/keyring/with-keyring.sh (the receiver keeps its
// identity in the Secret Service): `vyr-target run-once` receiving a 1 GiB
// recovery point through the fake relay on loopback, against the same
// cycle in process (the relay client's receive benchmark, with the same
// store) in the same run; and the receiver's peak resident memory for the
// 1 GiB point against a 256 MiB one. Limits: run-once within 1.1 x the
// in-process cycle; peak memory no higher at 1 GiB than at 256 MiB. Each
// round measures both afresh; the median ratio is the figure.
//
//   bench_receiver_run_once [--rounds N] [--sizes SMALL,LARGE]
//
// --sizes gives the two points in MiB (256,1024 unless set), for a heap
// profile of a quicker pair.
//
// VYR_BENCH_WRAP, when set, is a command line (split at spaces) that runs
// the receiver, such as "perf record -g -o FILE --".
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../client/receive_bench.hpp"
#include "vyr/client/config.hpp"

extern char** environ;

using namespace vyr::bench;
using namespace vyr::client;

namespace {

struct Ran {
  double seconds = 0;
  long peak_mib = 0;
};

// The receiver beside this program, with its output in `log`; its wall time
// and peak resident memory. The peak comes from GNU time, which starts the
// receiver from its own small process: a child spawned from this one would
// inherit this process's high-water mark at exec.
Ran run_once(BenchTarget& target, const fs::path& state, const fs::path& log) {
  const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "vyr-target";
  const fs::path peak = log.string() + ".peak";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("VYR_TARGET_CA_FILE=" + target.relay().ca_file().string());
  std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", peak.string()};
  if (const char* wrap = std::getenv("VYR_BENCH_WRAP")) {
    // A profiler's command line before the receiver's, split at spaces.
    std::string words = wrap;
    for (std::size_t at = 0; at < words.size();) {
      const std::size_t end = std::min(words.find(' ', at), words.size());
      if (end > at) args.push_back(words.substr(at, end - at));
      at = end + 1;
    }
  }
  for (const std::string& a : {program.string(), std::string("run-once"), std::string("--state"), state.string(),
                               std::string("--trust"), target.relay().pin_file().string()}) {
    args.push_back(a);
  }
  auto pointers = [](std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto t0 = Clock::now();
  pid_t pid = -1;
  need(::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) == 0, "starting vyr-target");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  need(::waitpid(pid, &status, 0) == pid, "waiting for vyr-target");
  Ran ran{seconds_since(t0), std::strtol(read_all(peak).c_str(), nullptr, 10) / 1024};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s", read_all(log).c_str());
    need(false, "vyr-target run-once");
  }
  return ran;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 1;
  std::uint64_t small_mib = 256, large_mib = 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (arg == "--sizes" && i + 1 < argc) {
      char* end = nullptr;
      small_mib = std::strtoull(argv[++i], &end, 10);
      need(*end == ',', "reading --sizes SMALL,LARGE");
      large_mib = std::strtoull(end + 1, nullptr, 10);
      need(small_mib > 0 && large_mib > small_mib, "reading --sizes SMALL,LARGE");
    }
  }
  auto size_name = [](std::uint64_t mib) {
    return mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
  };
  const std::string small_name = size_name(small_mib), large_name = size_name(large_mib);
  vyr::test_support::TempDir dir;
  const auto secret = fill(5);
  std::printf("sealing %s and %s ...\n", small_name.c_str(), large_name.c_str());
  std::fflush(stdout);
  const Sealed small = seal_point(dir.path() / "sealed-small", secret, small_mib * kMiB, 7);
  const Sealed large = seal_point(dir.path() / "sealed-large", secret, large_mib * kMiB, 42);

  BenchTarget target(dir.path(), secret, /*keyring=*/true);
  const fs::path state = dir.path() / "state";
  need(config::save_atomic(state / "config.json", target.config()).ok(), "config.json");

  int serial = 0;
  auto receive = [&](const Sealed& point, const std::string& commit) {
    target.relay().order("/reset-receive", Json::object());
    target.fresh_repository();
    target.upload_objects(point);
    target.upload_commit(point, commit);
    // The last phase's gigabyte still being written back would slow this
    // one's syncs: each phase starts with the disk quiet.
    ::sync();
  };
  auto published = [&](const std::string& commit) {
    auto repository = rp::TargetRepository::open_existing(target.config().repository_path);
    return repository.ok() && repository->read_commit(commit).ok();
  };

  std::vector<double> ratios;
  std::vector<long> small_peaks, large_peaks;
  for (int round = 1; round <= rounds; ++round) {
    for (const Sealed* point : {&small, &large}) {
      const bool is_large = point == &large;
      const char* name = is_large ? large_name.c_str() : small_name.c_str();
      double in_process = 0;
      // In turn first and second, so neither follows the other's writes
      // every time.
      const bool in_process_first = round % 2 == 1;
      const std::string commit = BenchTarget::commit_id(++serial);
      Ran ran;
      if (!in_process_first || !is_large) {
        receive(*point, commit);
        ran = run_once(target, state, dir.path() / "run-once.log");
        need(published(commit) && fs::exists(state / "readiness.json"), "run-once's point and readiness");
      }
      if (is_large) {
        const std::string reference = BenchTarget::commit_id(++serial);
        receive(*point, reference);
        reset_peak();
        auto c0 = Clock::now();
        auto cycle = target.client().receive_once_with_evidence(target.config(), target.secrets(), real_sleep);
        in_process = seconds_since(c0);
        need(cycle.ok() && cycle->protected_recovery_points == 1 && published(reference), "the in-process cycle");
      }
      if (in_process_first && is_large) {
        const std::string again = BenchTarget::commit_id(++serial);
        receive(*point, again);
        ran = run_once(target, state, dir.path() / "run-once.log");
        need(published(again) && fs::exists(state / "readiness.json"), "run-once's point and readiness");
      }
      (is_large ? large_peaks : small_peaks).push_back(ran.peak_mib);
      if (is_large) {
        ratios.push_back(ran.seconds / in_process);
        std::printf("round %d, %s: run-once %.2f s (peak %ld MiB), in-process cycle %.2f s; ratio %.3f\n", round,
                    name, ran.seconds, ran.peak_mib, in_process, ran.seconds / in_process);
      } else {
        std::printf("round %d, %s: run-once %.2f s (peak %ld MiB)\n", round, name, ran.seconds, ran.peak_mib);
      }
      std::fflush(stdout);
    }
  }
  const double ratio = median(ratios);
  const long small_peak = *std::max_element(small_peaks.begin(), small_peaks.end());
  const long large_peak = *std::max_element(large_peaks.begin(), large_peaks.end());
  std::printf("median run-once / in-process cycle at %s over %d round(s): %.3f (limit 1.1): %s\n",
              large_name.c_str(), rounds, ratio, ratio <= 1.1 ? "met" : "missed");
  std::printf("run-once peak memory: %ld MiB at %s, %ld MiB at %s: %s\n", large_peak, large_name.c_str(),
              small_peak, small_name.c_str(), large_peak <= small_peak ? "met" : "missed");
  return 0;
}
