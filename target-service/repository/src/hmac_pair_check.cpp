// The known answers a pair-hashing form must give before a process uses it.
// They take a few microseconds with the SHA extensions, once per process.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hmac_pair.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository::crypto {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// RFC 4231's cases 1 to 4, 6 and 7, two at a time under one key; case 2 with
// its message split into a prefix and the contents.
struct Rfc4231Pair {
  std::string key, prefix, first, second;
  std::string_view first_mac, second_mac;
};

bool rfc4231_answers(PairLanes lanes, HmacSha256& mac) {
  std::string key_1_to_25;
  for (char c = 1; c <= 25; ++c) key_1_to_25 += c;
  const std::string case_6 = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string case_7 =
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.";
  constexpr std::string_view mac_6 = "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54";
  constexpr std::string_view mac_7 = "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2";
  const Rfc4231Pair pairs[] = {
      {std::string(20, '\x0b'), "", "Hi There", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want ", "for nothing?", "for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), "", std::string(50, '\xdd'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key_1_to_25, "", std::string(50, '\xcd'), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "", case_7, case_6, mac_7, mac_6},
      {std::string(131, '\xaa'), "", case_6, case_7, mac_6, mac_7},
  };
  Digest a{};
  Digest b{};
  for (const Rfc4231Pair& p : pairs) {
    if (!hmac_sha256_pair_as(lanes, mac, bytes(p.key), bytes(p.prefix), bytes(p.first), bytes(p.second), a, b) ||
        vyr::hex::encode(a) != p.first_mac || vyr::hex::encode(b) != p.second_mac) {
      return false;
    }
  }
  return true;
}

// The content identifier's own shapes: a 32-byte key, each of the three
// labels, and contents whose message ends just before, at and after the
// padding edge and the block edge, with no, one, two and three whole blocks
// of content in between, so that both lanes run together for some blocks and
// alone for others. Neighbouring lengths are paired, in both orders. The
// digests of all 114 pairs are folded into one SHA-256 (first lane, then
// second, pair by pair): that is the known answer, computed with Python's
// hmac module.
constexpr std::string_view kShapesFold = "8548b3125672521e9c0086f8b3bf941f6e4ce25d0912649ba76c7c726e661cf7";

bool shape_answers(PairLanes lanes, HmacSha256& mac) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 7);
  std::array<std::uint8_t, 300> content{};
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 167 + 13);
  const std::span<const std::uint8_t> all(content);
  vyr::Sha256Stream fold;
  Digest a{};
  Digest b{};
  for (std::string_view label :
       {constants::kChunkIdLabel, constants::kManifestIdLabel, constants::kManifestIndexIdLabel}) {
    const std::size_t n = label.size();
    const std::size_t head = 64 - n;  // content bytes that fill the label's block
    std::array<std::size_t, 20> lengths = {0, 55 - n, 56 - n, 63 - n};
    std::size_t count = 4;
    for (std::size_t blocks = 0; blocks < 4; ++blocks) {
      for (std::size_t tail : {0, 55, 56, 63}) lengths[count++] = head + 64 * blocks + tail;
    }
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
      for (const auto& [x, y] : {std::pair{lengths[i], lengths[i + 1]}, std::pair{lengths[i + 1], lengths[i]}}) {
        if (!hmac_sha256_pair_as(lanes, mac, key, bytes(label), all.first(x), all.first(y), a, b)) return false;
        fold.update(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
        fold.update(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      }
    }
  }
  const auto folded = fold.finish();
  return folded && vyr::hex::encode(*folded) == kShapesFold;
}

}  // namespace

bool hmac_pair_known_answers(PairLanes lanes) {
  if (!hmac_pair_lanes_supported(lanes)) return false;
  HmacSha256 mac;
  return rfc4231_answers(lanes, mac) && shape_answers(lanes, mac);
}

}  // namespace vyr::repository::crypto
