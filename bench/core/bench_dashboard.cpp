// bench_core_dashboard [recovery points] [rounds]
//
// First, in one run, the dashboard's work on the engine's answer alone
// (reading the list, sorting it, the coverage test and the answer's JSON),
// at a tenth of the recovery points and at all of them: the ratio of the two
// medians shows whether that work grows faster than the points (10 would be
// linear). Then, end to end:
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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/core/dashboard.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/health.hpp"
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
    // Hourly, oldest first, as the engine lists them: up to 27 years.
    const std::size_t hours = i / 2, days = hours / 24;
    char when[64];
    std::snprintf(when, sizeof when, "%04zu-%02zu-%02zuT%02zu:%02zu:00Z", 2000 + days / 336, 1 + days / 28 % 12,
                  1 + days % 28, hours % 24, i % 2 * 30);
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

// The dashboard's own work on one engine answer: what get_dashboard does
// between the engine's runs and its answer.
double own_work_ms(const std::string& list, const vyr::core::AppConfig& config) {
  const auto start = Clock::now();
  auto parsed = vyr::core::parse_snapshots(list);
  if (!parsed) std::exit(5);
  vyr::core::Dashboard d;
  d.snapshots = std::move(*parsed);
  const bool covered = vyr::core::verification_covers_sources(config, d.snapshots);
  const std::string answer = vyr::json::to_compact(vyr::core::to_json(d));
  if (answer.empty() || covered) std::exit(5);
  return ms_since(start);
}

void own_work_ratio(std::size_t points, int rounds, const vyr::core::AppConfig& config) {
  const std::size_t small = std::max<std::size_t>(1, points / 10);
  const std::string small_list = engine_list(small, config.sources);
  const std::string large_list = engine_list(points, config.sources);
  std::vector<double> a, b;
  // Interleaved, so that a change of load on the machine falls on both.
  for (int r = 0; r < rounds; ++r) {
    a.push_back(own_work_ms(small_list, config));
    b.push_back(own_work_ms(large_list, config));
  }
  const double ma = median(a), mb = median(b);
  std::printf("dashboard's work alone: %.2f ms at %zu points, %.2f ms at %zu points (median); ratio %.1fx for %.0fx the points (limit 12x)\n",
              ma, small, mb, points, mb / ma, static_cast<double>(points) / static_cast<double>(small));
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
  own_work_ratio(points, rounds, config);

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
