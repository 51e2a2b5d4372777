// bench_core_dashboard [recovery points] [rounds]
//
// Times get_dashboard with a repository of 1,000 recovery points (or the
// given number) over two protected folders, against the two engine runs it
// makes (the version query and the recovery-point list) timed alone in the
// same run, through the same runner. The engine is the stand-in beside this
// program answering from a script, so both figures carry the same process
// start costs. Prints the medians in milliseconds and their difference: what
// the dashboard itself adds (parsing, sorting, coverage, file-system facts,
// the answer's JSON).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/core/dashboard.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/snapshots.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vyr::json::Json;

namespace {

std::string engine_list(std::size_t count, const std::vector<std::string>& folders) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json s = Json::object();
    s["id"] = "k" + std::to_string(100000 + i);
    s["source"] = {{"host", "h"}, {"userName", "u"}, {"path", folders[i % folders.size()]}};
    char when[64];
    std::snprintf(when, sizeof when, "2026-%02zu-%02zuT%02zu:%02zu:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    s["startTime"] = when;
    s["endTime"] = when;
    s["stats"] = {{"totalSize", 1000 + i}, {"fileCount", 10}, {"cachedFiles", 2}, {"dirCount", 3}};
    s["rootEntry"] = {{"obj", "k" + std::to_string(i)}};
    list.push_back(s);
  }
  return list.dump(2) + "\n";
}

void write_script(const fs::path& script, const std::string& list) {
  Json version = {{"exit", 0}, {"stdout", "0.23.1 build: bench\n"}, {"stderrBase64", ""}, {"delayMs", 0}};
  Json listed = {{"exit", 0}, {"stdout", list}, {"stderrBase64", ""}, {"delayMs", 0}};
  std::ofstream(script, std::ios::trunc) << version.dump() << "\n" << listed.dump() << "\n";
  fs::remove(fs::path(script.string() + ".pos"));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t points = argc > 1 ? std::stoul(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 21;
  std::string tmpl = (fs::temp_directory_path() / "vyr-bench-dashboard-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path script = dir / "script.jsonl";
  ::setenv("VYR_FAKE_KOPIA_SCRIPT", script.c_str(), 1);
  ::unsetenv("VYR_FAKE_KOPIA_LOG");

  vyr::core::AppConfig config;
  config.repository_path = (dir / "repo").string();
  config.sources = {(dir / "A").string(), (dir / "B").string()};
  for (const auto& p : {dir / "repo", dir / "A", dir / "B", dir / "data"}) fs::create_directories(p);
  const fs::path engine = fs::read_symlink("/proc/self/exe").parent_path() / "kopia";
  vyr::core::AppState state(vyr::core::AppPaths::under(dir / "data", dir / "cache"), config, engine);
  const std::string list = engine_list(points, config.sources);

  std::vector<double> alone, dashboard;
  for (int r = 0; r < rounds; ++r) {
    write_script(script, list);
    auto start = Clock::now();
    {
      auto permit = state.operation_lock.acquire();
      const auto status = vyr::core::engine_status(state);
      const auto out = vyr::core::run_kopia(state, {"snapshot", "list", "--json"});
      if (!status.available || !out) return 2;
    }
    alone.push_back(ms_since(start));

    write_script(script, list);
    start = Clock::now();
    auto d = vyr::core::get_dashboard(state);
    const std::string answer = vyr::json::to_compact(vyr::core::to_json(*d));
    dashboard.push_back(ms_since(start));
    if (!d || d->snapshots.size() != points || answer.empty()) return 3;
  }
  const double a = median(alone), b = median(dashboard);
  std::printf("recovery points: %zu, rounds: %d\n", points, rounds);
  std::printf("two engine runs alone: %.1f ms (median)\n", a);
  std::printf("get_dashboard with its JSON answer: %.1f ms (median)\n", b);
  std::printf("dashboard's own cost: %.1f ms (limit 50 ms)\n", b - a);
  fs::remove_all(dir);
  return b - a <= 50.0 ? 0 : 4;
}
