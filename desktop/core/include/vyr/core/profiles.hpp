#pragma once
// The business profile (the organisation that owns the device) and the one-
// way move from the QA profile to production: the QA configuration and the
// engine's repository connection are archived under "profiles" beside
// state.json, and a clean production configuration keeps only the
// organisation's exclusions, retention and business profile. Repository
// data is never moved or deleted.
#include <cstdint>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

inline constexpr std::size_t kMaxOrganizationNameChars = 80;
inline constexpr const char* kProductionReady = "QA evidence archived. Production protection is ready for setup.";

// A direct command (no operation lock). The name is trimmed of Unicode white
// space; more than 80 characters or a line break inside is refused before
// anything is read or written; empty clears it. Every success gives a new
// policyRevision, "local-" and the Unix time in seconds.
Result<BusinessProfile, std::string> set_business_profile(AppState& state, const std::string& organization_name);

// Archives the QA profile into profiles/qa-<UTC %Y%m%d-%H%M%S-%3f> (0700:
// state.json and, when the engine has one, repository.config, both 0600)
// and replaces the live configuration with the production one. A failure
// once the engine configuration has moved puts it back. Answers
// kProductionReady.
Result<std::string, std::string> start_production_profile(AppState& state);

// Directories (links followed) in "profiles" beside state.json; 0 when
// there is no such folder or it cannot be read.
std::uint64_t archived_profile_count(const AppState& state);

}  // namespace vyr::core
