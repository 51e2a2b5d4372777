#pragma once
// The validity window shared by the signed service documents (directory,
// compatibility policy, release catalog): issued no later than a minute
// ahead, expiring after now and at most ten minutes ahead. The issue time
// has no lower bound and the two times are not compared with each other.
#include <chrono>

#include "vyr/common/time.hpp"

namespace vyr::relay::detail {

inline constexpr std::chrono::seconds kIssueSkew{60};
inline constexpr std::chrono::seconds kMaxLifetime{600};

inline bool issued_in_window(time::TimePoint issued, time::TimePoint now) { return issued <= now + kIssueSkew; }
inline bool expires_after(time::TimePoint expires, time::TimePoint now) { return expires > now; }
inline bool expires_in_window(time::TimePoint expires, time::TimePoint now) { return expires <= now + kMaxLifetime; }

}  // namespace vyr::relay::detail
