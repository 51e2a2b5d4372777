#pragma once
// HMAC-SHA256 of two messages at once on one thread.
//
// One SHA-256 message is a single chain of dependent rounds: with the
// processor's SHA extensions each round waits on the one before it, and the
// units sit half idle. Two independent messages interleaved round by round
// fill them, so reading two chunks back costs about 0.7 of hashing them one
// after the other. OpenSSL hashes one message at a time and offers no such
// call, so the block function for the two lanes is written here, with the
// SHA extensions' own instructions; everything else (long keys, the
// processors without the extensions) goes through OpenSSL. The answers are
// the same as HmacSha256's, byte for byte, which the tests hold against it.
#include <span>

#include "crypto.hpp"

namespace vyr::repository::crypto {

// True when this processor can hash two lanes at once; otherwise
// hmac_sha256_pair hashes the messages one after the other.
bool hmac_pair_hashing_available();

// HMAC-SHA256 under `key` of `prefix || first` into first_out and of
// `prefix || second` into second_out. `mac` serves the messages one at a
// time where two lanes are not available. False when hashing failed; the
// outputs are then meaningless.
bool hmac_sha256_pair(HmacSha256& mac, std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix,
                      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      Digest& first_out, Digest& second_out);

}  // namespace vyr::repository::crypto
