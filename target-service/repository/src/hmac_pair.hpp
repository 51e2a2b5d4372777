#pragma once
// HMAC-SHA256 of two messages at once on one thread.
//
// One SHA-256 message is a single chain of dependent rounds, so one message
// leaves most of a core's units idle. Two independent messages hashed
// together fill them: reading two chunks back then costs well under hashing
// them one after the other. OpenSSL hashes one message at a time and offers
// no such call, so the block functions for the two lanes are written here,
// in two forms: with the processor's SHA extensions, the two lanes' rounds
// interleaved; without them, with AVX-512, both lanes in one vector
// register. Everything else (long keys, processors with neither) goes
// through OpenSSL. The answers are the same as HmacSha256's, byte for byte,
// which the tests hold against it for each form the processor has.
#include <span>

#include "crypto.hpp"

namespace vyr::repository::crypto {

enum class PairLanes {
  none,            // one message after the other, through OpenSSL
  sha_extensions,  // the SHA extensions, two lanes interleaved
  vector,          // AVX-512, both lanes in one register
};

// The fastest form this processor has.
PairLanes hmac_pair_lanes();

// True when this processor can hash two lanes at once; otherwise
// hmac_sha256_pair hashes the messages one after the other.
bool hmac_pair_hashing_available();

// Whether `lanes` runs on this processor (none always does).
bool hmac_pair_lanes_supported(PairLanes lanes);

// HMAC-SHA256 under `key` of `prefix || first` into first_out and of
// `prefix || second` into second_out, with `lanes` where this processor has
// them. `mac` serves the messages one at a time otherwise. False when
// hashing failed; the outputs are then meaningless.
bool hmac_sha256_pair(HmacSha256& mac, std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix,
                      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      Digest& first_out, Digest& second_out, PairLanes lanes = hmac_pair_lanes());

}  // namespace vyr::repository::crypto
