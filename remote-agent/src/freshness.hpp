#pragma once
// The validity window shared by the signed service documents (directory,
// compatibility policy, release catalog): issued no later than a minute
// ahead, expiring after now and at most ten minutes ahead. The issue time
// has no lower bound and the two times are not compared with each other.
#include <cstdint>

#include "vyr/common/time.hpp"

namespace vyr::relay::detail {

inline constexpr std::int64_t kIssueSkewSeconds = 60;
inline constexpr std::int64_t kMaxLifetimeSeconds = 600;

inline bool issued_in_window(time::Instant issued, time::Instant now) {
  return issued <= time::plus_seconds(now, kIssueSkewSeconds);
}
inline bool expires_after(time::Instant expires, time::Instant now) { return expires > now; }
inline bool expires_in_window(time::Instant expires, time::Instant now) {
  return expires <= time::plus_seconds(now, kMaxLifetimeSeconds);
}

}  // namespace vyr::relay::detail
