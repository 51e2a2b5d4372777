#include "hmac_pair.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define VYR_HMAC_PAIR_LANES 1
#endif

namespace vyr::repository::crypto {

#if VYR_HMAC_PAIR_LANES
namespace {

constexpr std::size_t kBlock = 64;

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#define VYR_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The eight state words as the round instruction takes them: ABEF and CDGH.
struct Packed {
  __m128i abef;
  __m128i cdgh;
};

VYR_SHA_TARGET inline Packed pack(const std::uint32_t state[8]) {
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  return {_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

VYR_SHA_TARGET inline void unpack(Packed p, std::uint32_t state[8]) {
  const __m128i feba = _mm_shuffle_epi32(p.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(p.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// One lane's message schedule and rounds for one block, four rounds per
// step: w holds the last sixteen schedule words, four to a register.
struct Lane {
  Packed s;
  __m128i w[4];
};

VYR_SHA_TARGET inline void load_words(Lane& lane, const std::uint8_t* block, int i) {
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  lane.w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_order);
}

VYR_SHA_TARGET inline void next_words(Lane& lane, int i) {
  __m128i t = _mm_sha256msg1_epu32(lane.w[i & 3], lane.w[(i + 1) & 3]);
  t = _mm_add_epi32(t, _mm_alignr_epi8(lane.w[(i + 3) & 3], lane.w[(i + 2) & 3], 4));
  lane.w[i & 3] = _mm_sha256msg2_epu32(t, lane.w[(i + 3) & 3]);
}

VYR_SHA_TARGET inline void four_rounds(Lane& lane, int i) {
  __m128i k = _mm_add_epi32(lane.w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
  lane.s.cdgh = _mm_sha256rnds2_epu32(lane.s.cdgh, lane.s.abef, k);
  k = _mm_shuffle_epi32(k, 0x0E);
  lane.s.abef = _mm_sha256rnds2_epu32(lane.s.abef, lane.s.cdgh, k);
}

VYR_SHA_TARGET void sha_blocks_one(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  Lane a{pack(state), {}};
  for (; blocks > 0; --blocks, data += kBlock) {
    const Packed start = a.s;
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) load_words(a, data, i);
      else next_words(a, i);
      four_rounds(a, i);
    }
    a.s.abef = _mm_add_epi32(a.s.abef, start.abef);
    a.s.cdgh = _mm_add_epi32(a.s.cdgh, start.cdgh);
  }
  unpack(a.s, state);
}

// The two lanes' rounds alternate, so each lane's round runs while the
// other's waits on its result.
VYR_SHA_TARGET void sha_blocks_two(std::uint32_t first[8], const std::uint8_t* first_data, std::uint32_t second[8],
                               const std::uint8_t* second_data, std::size_t blocks) {
  Lane a{pack(first), {}};
  Lane b{pack(second), {}};
  for (; blocks > 0; --blocks, first_data += kBlock, second_data += kBlock) {
    const Packed start_a = a.s;
    const Packed start_b = b.s;
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        load_words(a, first_data, i);
        load_words(b, second_data, i);
      } else {
        next_words(a, i);
        next_words(b, i);
      }
      four_rounds(a, i);
      four_rounds(b, i);
    }
    a.s.abef = _mm_add_epi32(a.s.abef, start_a.abef);
    a.s.cdgh = _mm_add_epi32(a.s.cdgh, start_a.cdgh);
    b.s.abef = _mm_add_epi32(b.s.abef, start_b.abef);
    b.s.cdgh = _mm_add_epi32(b.s.cdgh, start_b.cdgh);
  }
  unpack(a.s, first);
  unpack(b.s, second);
}

// Whether this processor has the SHA extensions (and the SSE forms the
// rounds use beside them), read once.
bool read_processor() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

bool sha_extensions_on_hand() {
  static const bool on_hand = read_processor();
  return on_hand;
}

// memcpy with an empty span, whose pointer may be null.
void copy(std::uint8_t* to, std::span<const std::uint8_t> from) {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

void digest_of(const std::uint32_t state[8], std::uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
}

// The state after the key's block xored with `pad`, from which every message
// under the key goes on.
void key_block_state(const std::uint8_t key_block[kBlock], std::uint8_t pad, std::uint32_t state[8]) {
  alignas(16) std::uint8_t block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = key_block[i] ^ pad;
  std::memcpy(state, kInitial, 8 * sizeof(std::uint32_t));
  sha_blocks_one(state, block, 1);
  vyr::wipe(std::span<std::uint8_t>(block));
}

void wipe_state(std::uint32_t state[8]) {
  vyr::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(state), 8 * sizeof(std::uint32_t)));
}

}  // namespace
#endif

namespace {

// The form a test forced, or -1.
std::atomic<int> forced{-1};

// The check runs once per process, at the first pair that would use the
// form, whichever thread gets there first.
bool sha_extensions_checked() {
  static const bool passed = hmac_pair_known_answers(PairLanes::sha_extensions);
  return passed;
}

PairLanes chosen_lanes() {
  static const PairLanes chosen = [] {
    if (!hmac_pair_lanes_supported(PairLanes::sha_extensions)) return PairLanes::none;
    if (sha_extensions_checked()) return PairLanes::sha_extensions;
    std::fputs("VYR: two-lane HMAC-SHA256 with the SHA extensions gave wrong known answers on this processor; "
               "content identifiers are hashed with OpenSSL instead\n",
               stderr);
    return PairLanes::none;
  }();
  return chosen;
}

}  // namespace

PairLanes hmac_pair_lanes() {
  const int f = forced.load(std::memory_order_relaxed);
  return f >= 0 ? static_cast<PairLanes>(f) : chosen_lanes();
}

bool hmac_pair_hashing_available() { return hmac_pair_lanes() != PairLanes::none; }

bool hmac_pair_lanes_supported(PairLanes lanes) {
  switch (lanes) {
    case PairLanes::none: return true;
    case PairLanes::sha_extensions:
#if VYR_HMAC_PAIR_LANES
      return sha_extensions_on_hand();
#else
      return false;
#endif
  }
  return false;
}

bool force_hmac_pair_lanes(std::optional<PairLanes> lanes) {
  if (!lanes) {
    forced.store(-1, std::memory_order_relaxed);
    return true;
  }
  if (*lanes == PairLanes::sha_extensions &&
      !(hmac_pair_lanes_supported(PairLanes::sha_extensions) && sha_extensions_checked())) {
    return false;
  }
  forced.store(static_cast<int>(*lanes), std::memory_order_relaxed);
  return true;
}

bool hmac_sha256_pair(HmacSha256& mac, std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix,
                      std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      Digest& first_out, Digest& second_out) {
  return hmac_sha256_pair_as(hmac_pair_lanes(), mac, key, prefix, first, second, first_out, second_out);
}

bool hmac_sha256_pair_as(PairLanes lanes, HmacSha256& mac, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> first,
                         std::span<const std::uint8_t> second, Digest& first_out, Digest& second_out) {
  HmacLanes hashing(lanes, mac, key, prefix);
  hashing.start(0, first);
  hashing.start(1, second);
  bool all = true;
  for (int i = 0; i < 2; ++i) {
    bool hashed = false;
    Digest out{};
    const int lane = hashing.finish_one(out, hashed);
    all = all && hashed;
    (lane == 0 ? first_out : second_out) = out;
  }
  return all;
}

HmacLanes::HmacLanes(PairLanes lanes, HmacSha256& mac, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> prefix)
    : two_lanes_(lanes == PairLanes::sha_extensions && hmac_pair_lanes_supported(lanes)),
      prepared_(true),
      key_(key),
      prefix_(prefix),
      mac_(mac) {
#if VYR_HMAC_PAIR_LANES
  if (!two_lanes_) return;
  alignas(16) std::uint8_t key_block[kBlock] = {};
  if (key.size() > kBlock) {
    const auto hashed = vyr::sha256(key);
    if (!hashed) {
      // Hashed through OpenSSL instead.
      prepared_ = false;
      return;
    }
    std::memcpy(key_block, hashed->data(), hashed->size());
  } else {
    copy(key_block, key);
  }
  key_block_state(key_block, 0x36, inner_);
  key_block_state(key_block, 0x5c, outer_);
  vyr::wipe(std::span<std::uint8_t>(key_block));
#else
  two_lanes_ = false;
#endif
}

HmacLanes::~HmacLanes() {
  vyr::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(inner_), sizeof inner_));
  vyr::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(outer_), sizeof outer_));
  for (Lane& lane : lanes_) {
    vyr::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(lane.state), sizeof lane.state));
    vyr::wipe(std::span<std::uint8_t>(lane.tail));
  }
}

// The inner hash of a message, `ipad block || prefix || content`, is cut
// where two lanes can share work: everything before `body` and the padded
// tail are hashed by the lane alone; the body's whole blocks lie in the
// caller's content, so they are read where they are.
void HmacLanes::start(int lane, std::span<const std::uint8_t> content) {
  Lane& l = lanes_[lane];
  l.content = content;
  l.busy = true;
  l.done = 0;
#if VYR_HMAC_PAIR_LANES
  if (!two_lanes_ || !prepared_) return;
  std::memcpy(l.state, inner_, sizeof l.state);
  const std::span<const std::uint8_t> prefix = prefix_;
  const std::size_t prefix_blocks = prefix.size() / kBlock;
  sha_blocks_one(l.state, prefix.data(), prefix_blocks);
  const std::span<const std::uint8_t> rest_prefix = prefix.subspan(prefix_blocks * kBlock);
  std::size_t at = 0;  // into content
  alignas(16) std::uint8_t head[kBlock];
  std::size_t head_length = rest_prefix.size();
  copy(head, rest_prefix);
  if (head_length > 0) {
    const std::size_t take = std::min(kBlock - head_length, content.size());
    copy(head + head_length, content.first(take));
    head_length += take;
    at = take;
    if (head_length == kBlock) {
      sha_blocks_one(l.state, head, 1);
      head_length = 0;
    }
  }
  l.body = content.data() + at;
  l.body_blocks = 0;
  if (head_length == 0) {
    l.body_blocks = (content.size() - at) / kBlock;
    at += l.body_blocks * kBlock;
    copy(head, content.subspan(at));
    head_length = content.size() - at;
  }
  vyr::wipe(std::span<std::uint8_t>(l.tail));
  copy(l.tail, std::span<const std::uint8_t>(head, head_length));
  vyr::wipe(std::span<std::uint8_t>(head));
  l.tail[head_length] = 0x80;
  l.tail_blocks = head_length + 1 + 8 <= kBlock ? 1 : 2;
  const std::uint64_t bits = (std::uint64_t{kBlock} + prefix.size() + content.size()) * 8;
  for (int i = 0; i < 8; ++i) l.tail[l.tail_blocks * kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
#endif
}

int HmacLanes::finish_one(Digest& out, bool& hashed) {
  hashed = false;
  if (!lanes_[0].busy && !lanes_[1].busy) return -1;
  if (!two_lanes_ || !prepared_) {
    const int lane = lanes_[0].busy ? 0 : 1;
    Lane& l = lanes_[lane];
    hashed = mac_.begin(key_) && mac_.update(prefix_) && mac_.update(l.content) && mac_.finish(out);
    l.busy = false;
    l.content = {};
    return lane;
  }
#if VYR_HMAC_PAIR_LANES
  Lane& a = lanes_[0];
  Lane& b = lanes_[1];
  int lane = a.busy ? 0 : 1;
  if (a.busy && b.busy) {
    const std::size_t together = std::min(a.body_blocks - a.done, b.body_blocks - b.done);
    sha_blocks_two(a.state, a.body + a.done * kBlock, b.state, b.body + b.done * kBlock, together);
    a.done += together;
    b.done += together;
    lane = a.done == a.body_blocks ? 0 : 1;
  }
  Lane& l = lanes_[lane];
  sha_blocks_one(l.state, l.body + l.done * kBlock, l.body_blocks - l.done);
  sha_blocks_one(l.state, l.tail, l.tail_blocks);
  alignas(16) std::uint8_t block[kBlock] = {};
  digest_of(l.state, block);
  block[32] = 0x80;
  const std::uint64_t bits = (kBlock + 32) * 8;
  for (int i = 0; i < 8; ++i) block[kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  std::uint32_t state[8];
  std::memcpy(state, outer_, sizeof state);
  sha_blocks_one(state, block, 1);
  digest_of(state, out.data());
  wipe_state(state);
  wipe_state(l.state);
  vyr::wipe(std::span<std::uint8_t>(block));
  vyr::wipe(std::span<std::uint8_t>(l.tail));
  l.busy = false;
  l.content = {};
  hashed = true;
  return lane;
#else
  return -1;
#endif
}

}  // namespace vyr::repository::crypto
