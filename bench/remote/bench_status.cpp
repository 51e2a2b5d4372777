// Run by hand: the remote target's status read on a repository of 200,000
// object files (the relay is the fake one on loopback), beside `du -sb` of
// the same folder in the same run. storageBytes must equal the sum of the
// sizes `find -type f` reports, and directory_bytes should take at most
// 1.5 x du's time. Each round times du, directory_bytes and the whole read
// afresh, on a warm cache; the median of the rounds is the figure.
//
//   bench_remote_status [--objects N] [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vyr/client/identity_store.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/process.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/remote/status.hpp"
#include "vyr/test_support/fake_relay.hpp"
#include "vyr/test_support/files.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Answers a fixed folder and never the error side, so main can point the host at the temporary
// Resources folder holding the relay's pin.
class Folder final : public vyr::remote::ResourceFolder {
 public:
  explicit Folder(fs::path p) : p_(std::move(p)) {}
  vyr::Result<fs::path, std::string> resource_folder() const override { return p_; }

 private:
  fs::path p_;
};

// Exits with status 1 on failure, so the lines after a call may dereference the checked result
// directly.
void need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench_remote_status: %s failed\n", what);
    std::exit(1);
  }
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// args.front() is the program and the rest its arguments, so args must not be empty. The output
// comes back untrimmed, with its final newline, which the comparison with find's sum counts on.
std::string run(const std::vector<std::string>& args) {
  auto ran = vyr::process::run_capture({args.front(), std::vector<std::string>(args.begin() + 1, args.end()), {}, {}});
  need(ran.ok() && ran->exit.success(), args.front().c_str());
  return ran->out;
}

// Sorts its own copy, leaving the caller's rounds in order. An even count gives the upper middle
// value (1, 2, 3, 4 gives 3). v must not be empty, which main ensures by running at least one
// round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 200'000;
  int rounds = 5;
  // The bound i + 1 < argc leaves every flag a value to read, so a flag given last is ignored.
  // Text that is not a number reads as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--objects") objects = std::max(1, std::atoi(argv[++i]));
    if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
  }
  vyr::test_support::TempDir dir;
  vyr::test_support::ScopedEnv env;
  // Set before the host and its paths are worked out, so that lookups through these variables land
  // in the temporary folder and not in the user's own.
  env.set("XDG_DATA_HOME", (dir.path() / "data").string()).set("HOME", (dir.path() / "home").string());
  vyr::test_support::FakeRelay relay;
  relay.binding("tenant-bench", "repo_bench_status_01");
  const fs::path pin = dir.path() / "Resources" / vyr::remote::kTrustPinRelativePath;
  fs::create_directories(pin.parent_path());
  fs::copy_file(relay.pin_file(), pin);

  vyr::remote::RemoteHost host = vyr::remote::built_in_remote_host();
  // Must be the same Resources folder the pin was copied into above.
  host.resources = std::make_shared<Folder>(dir.path() / "Resources");
  auto store = std::make_shared<vyr::platform::MemorySecretStore>();
  host.secret_store = store;
  host.installed_receiver = dir.path() / "vyr-target";
  // A shell script stands in for the receiver. Mode 0700 makes it executable, and all it does is
  // print one version line.
  vyr::test_support::write_file(host.installed_receiver, "#!/bin/sh\necho 'VYR Target 1.2.3'\n", 0700);
  host.client_options.ca_file = relay.ca_file();

  const fs::path repository = dir.path() / "VYR Remote Target";
  auto paths = vyr::remote::remote_target_paths(host);
  need(paths.ok(), "the paths");
  auto loaded = vyr::client::TargetClient::load_trust(relay.pin_file());
  need(loaded.ok(), "the pin");
  auto client = vyr::client::TargetClient::create(relay.api_origin(), relay.connect_origin(), *loaded,
                                                  host.client_options);
  need(client.ok(), "the client");
  // Enrolment gets the store and config path that belong to host, because the timed status read is
  // given nothing but host and has to find this enrolment through it.
  need(client->enroll("inv_bench_" + std::string(40, 'b'), repository, vyr::client::TargetSecretStore(*store),
                      paths->config_path)
           .ok(),
       "enrolment");

  std::printf("writing %d object files ...\n", objects);
  std::fflush(stdout);
  // A fixed seed gives the same names and sizes on each run of the same build, so figures from
  // separate runs can be compared.
  std::mt19937_64 random(42);
  // Both ends are included, so a file averages 4,128 bytes and 200,000 of them come to about 826
  // MB.
  std::uniform_int_distribution<int> size(64, 8192);
  for (int i = 0; i < objects; ++i) {
    std::string id(32, '\0');
    for (char& c : id) c = static_cast<char>(random());
    const std::string hex = vyr::hex::encode(id);
    // 32 random bytes become 64 hex digits, and the first two pick one of 256 folders: about 780
    // files in each at the default count.
    const fs::path file = repository / "objects" / hex.substr(0, 2) / (hex + ".vyrobj");
    fs::create_directories(file.parent_path());
    vyr::test_support::write_file(file, std::string(static_cast<std::size_t>(size(random)), 'o'));
  }
  // The repository path is passed as $0 and quoted, so the spaces in its name survive. paste joins
  // the sizes with plus signs and bc adds them: 100 and 250 become 100+250, then 350. It runs
  // after the last write, so it also counts regular files that enrolment left there.
  const std::string find_sum = run({"/bin/sh", "-c", "find \"$0\" -type f -printf '%s\\n' | paste -sd+ | bc",
                                    repository.string()});
  run({"/usr/bin/du", "-sb", repository.string()});  // warms the cache

  std::vector<double> du, walk, read, ratios;
  std::uint64_t storage = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    // Only du's time is used, not its answer. That time includes starting the process, while
    // directory_bytes runs inside this one.
    run({"/usr/bin/du", "-sb", repository.string()});
    du.push_back(seconds_since(t0));
    t0 = Clock::now();
    storage = vyr::remote::directory_bytes(repository);
    walk.push_back(seconds_since(t0));
    t0 = Clock::now();
    auto status = vyr::remote::read_remote_target_status(host);
    // The time is taken before the checks below, so they are not part of it.
    read.push_back(seconds_since(t0));
    need(status.ok(), "the status read");
    need(status->storage_bytes == storage, "the same storageBytes twice");
    // Each walk is set against the du run just before it, so a slow spell on the machine tends to
    // affect both sides of a ratio.
    ratios.push_back(walk.back() / du.back());
  }
  // bc ends its sum with a newline, so one is added here. storage is the last round's figure.
  const bool equal = std::to_string(storage) + "\n" == find_sum;
  std::printf("storageBytes %llu, find -type f sum %s", static_cast<unsigned long long>(storage), find_sum.c_str());
  std::printf("du -sb %.3f s, directory_bytes %.3f s, whole status read %.3f s (medians of %d)\n", median(du),
              median(walk), median(read), rounds);
  std::printf("directory_bytes / du -sb = %.2f (limit 1.5); storageBytes %s find's sum\n", median(ratios),
              equal ? "equals" : "DIFFERS FROM");
  // The whole status read is printed but has no limit here; only the byte count and the ratio to
  // du decide the exit status.
  return equal && median(ratios) <= 1.5 ? 0 : 1;
}
