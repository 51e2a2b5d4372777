/*
 * Ranks one source's snapshots from newest to oldest and walks them once, collecting the reasons
 * to keep each. One rule goes by rank alone; the others group snapshots by period and keep the
 * newest of each period until their count is used up. Results follow the input order, not the
 * sorted one.
 */
#include "retention.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <set>

#include "util.hpp"

namespace kopia_fake {

std::vector<std::vector<std::string>> retention_reasons(const std::vector<Json>& snapshots,
                                                        const Retention& policy) {
  struct Period {
    const char* name;
    std::uint32_t keep;
    const char* format;
  };
  std::uint32_t latest = policy.keep_latest.value_or(10);
  // The weekly format pairs the ISO week with its own year, so 30 December 2024 falls in
  // "2025-01".
  const Period periods[] = {
      {"hourly", policy.keep_hourly.value_or(48), "%Y-%m-%d %H"},
      {"daily", policy.keep_daily.value_or(7), "%Y-%m-%d"},
      {"weekly", policy.keep_weekly.value_or(4), "%G-%V"},
      {"monthly", policy.keep_monthly.value_or(24), "%Y-%m"},
      {"annual", policy.keep_annual.value_or(3), "%Y"},
  };

  // Newest first.
  std::vector<std::size_t> order(snapshots.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Start times are compared as text; equal ones keep their input order.
    return snapshots[a].value("startTime", "") > snapshots[b].value("startTime", "");
  });

  std::vector<std::vector<std::string>> reasons(snapshots.size());
  std::set<std::string> seen[5];
  for (std::size_t rank = 0; rank < order.size(); ++rank) {
    std::size_t i = order[rank];
    auto& why = reasons[i];
    if (rank < latest) why.push_back("latest-" + std::to_string(rank + 1));
    std::int64_t ns = 0;
    // A start time that can't be parsed can still earn a "latest" reason, but no period one.
    if (!parse_time(snapshots[i].value("startTime", ""), ns)) continue;
    std::time_t t = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    for (int p = 0; p < 5; ++p) {
      char key[32];
      std::strftime(key, sizeof key, periods[p].format, &tm);
      // With two daily slots and snapshots on the 3rd, 3rd, 2nd and 1st, newest first, the reasons
      // are daily-1, none, daily-2, none.
      if (seen[p].count(key) == 0 && seen[p].size() < periods[p].keep) {
        seen[p].insert(key);
        why.push_back(std::string(periods[p].name) + "-" + std::to_string(seen[p].size()));
      }
    }
  }
  return reasons;
}

}  // namespace kopia_fake
