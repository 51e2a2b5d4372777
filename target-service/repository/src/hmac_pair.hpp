#pragma once
// HMAC-SHA256 of two messages at once on one thread.
//
// One SHA-256 message is a single chain of dependent rounds, so one message
// leaves most of a core's units idle. Two independent messages hashed
// together fill them: reading two chunks back then costs well under hashing
// them one after the other. OpenSSL hashes one message at a time and offers
// no such call, so the block function for the two lanes is written here, with
// the processor's SHA extensions, the two lanes' rounds interleaved.
// Everything else (long keys, processors without them) goes through OpenSSL.
// The answers are the same as HmacSha256's, byte for byte.
//
// Hand-written rounds are only ever used after they gave the known answers in
// the same process: the first pair hashed runs the check, and a form that
// fails it is never used (the process says so once on standard error and
// hashes with OpenSSL).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto.hpp"

namespace vyr::repository::crypto {

enum class PairLanes {
  none,            // one message after the other, through OpenSSL
  sha_extensions,  // the SHA extensions, two lanes interleaved
};

// The form hmac_sha256_pair uses: the one a test forced, else the
// hand-written form where this processor has it and it gave the known
// answers, else none.
PairLanes hmac_pair_lanes();

// True when hmac_sha256_pair hashes two lanes at once; otherwise it hashes
// the messages one after the other.
bool hmac_pair_hashing_available();

// Whether `lanes` runs on this processor (none always does).
bool hmac_pair_lanes_supported(PairLanes lanes);

// Hashes the fixed vectors with `lanes` as it is and compares them with their
// known answers: RFC 4231's, and the content identifier's own shapes (its key
// length, each label, contents ending around every block edge, both lanes,
// unequal lengths). False for a form this processor lacks; none runs the
// same vectors through OpenSSL.
bool hmac_pair_known_answers(PairLanes lanes);

// For tests: makes every later hmac_sha256_pair of this process (its forked
// children included) use `lanes`; nullopt returns to the default. Refused,
// changing nothing, when the processor lacks the form or it fails the
// known-answer check.
bool force_hmac_pair_lanes(std::optional<PairLanes> lanes);

// HMAC-SHA256 under `key` of `prefix || first` into first_out and of
// `prefix || second` into second_out, with hmac_pair_lanes(); `mac` serves
// the messages one at a time when that is none. False when hashing failed;
// the outputs are then meaningless.
bool hmac_sha256_pair(HmacSha256& mac, std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix,
                      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      Digest& first_out, Digest& second_out);

// The same with `lanes` as it is, unchecked, where this processor has them
// (else one at a time): for the known-answer check itself, the tests that
// must see a broken form fail, and the bench.
bool hmac_sha256_pair_as(PairLanes lanes, HmacSha256& mac, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second, Digest& first_out, Digest& second_out);

// HMAC-SHA256 under one key of `prefix || content` for a stream of
// contents, two lanes at a time: each lane takes its next content as soon
// as its own is done, so contents of any lengths are hashed two at a time
// for all their bytes but the leftover of the last one (a pair hashed
// together only as far as the shorter goes would hash a third of a tree of
// small files of every size one lane at a time). With `lanes` none (or a
// form this processor lacks) each content is hashed alone through `mac`.
// The key, the prefix, `mac` and each content must stay in place while
// hashed.
class HmacLanes {
 public:
  HmacLanes(PairLanes lanes, HmacSha256& mac, std::span<const std::uint8_t> key,
            std::span<const std::uint8_t> prefix);
  ~HmacLanes();
  HmacLanes(const HmacLanes&) = delete;
  HmacLanes& operator=(const HmacLanes&) = delete;

  bool busy(int lane) const { return lanes_[lane].busy; }
  // Gives a free lane (0 or 1) its content.
  void start(int lane, std::span<const std::uint8_t> content);
  // Hashes the busy lanes until one's content is done and answers that lane,
  // now free (the lower one when both end together; -1 when none is busy),
  // with the HMAC in `out`; `hashed` is false when hashing failed, the output
  // then meaningless.
  int finish_one(Digest& out, bool& hashed);

 private:
  struct Lane {
    std::uint32_t state[8] = {};
    const std::uint8_t* body = nullptr;  // the content's whole blocks after the first partial one
    std::size_t body_blocks = 0;
    std::size_t done = 0;  // of the body's blocks
    alignas(16) std::uint8_t tail[128] = {};
    std::size_t tail_blocks = 0;
    std::span<const std::uint8_t> content;
    bool busy = false;
  };

  bool two_lanes_;
  bool prepared_;
  std::span<const std::uint8_t> key_;
  std::span<const std::uint8_t> prefix_;
  // The state after the key's inner and outer blocks, shared by every
  // message.
  std::uint32_t inner_[8] = {};
  std::uint32_t outer_[8] = {};
  Lane lanes_[2];
  HmacSha256& mac_;
};

}  // namespace vyr::repository::crypto
