#pragma once
// The system random source, behind an interface so that tests can make it fail.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vyr/relay/error.hpp"

namespace vyr::relay {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or answers false. Never retried by the callers.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (OpenSSL's RAND_bytes).
RandomSource& system_random();

// Fills `out` from `source`; a failure is "Secure randomness is unavailable".
AgentResult<void> random_bytes(RandomSource& source, std::span<std::uint8_t> out);

}  // namespace vyr::relay
