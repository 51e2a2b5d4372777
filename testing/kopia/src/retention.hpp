#pragma once
// Which snapshots of one source a retention policy keeps, and why.
#include <string>
#include <vector>

#include "store.hpp"

namespace kopia_fake {

// Counts left unset take the engine's defaults (latest 10, hourly 48,
// daily 7, weekly 4, monthly 24, annual 3).
// `snapshots` of one source; returns, per snapshot, its retention reasons
// (empty: expired). Periods are taken from startTime in UTC.
std::vector<std::vector<std::string>> retention_reasons(const std::vector<Json>& snapshots,
                                                        const Retention& policy);

}  // namespace kopia_fake
