// Known-answer vectors for the primitives under the object format: RFC 5869
// for HKDF-SHA256, the AES-256 cases of the GCM paper submitted to NIST (McGrew and Viega), and RFC 4231
// for HMAC-SHA256.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <random>

#include "crypto.hpp"
#include "hmac_pair.hpp"
#include "pair_forms.hpp"
#include "support.hpp"

namespace vyr::repository {
namespace {

using testing::hex;
using testing::unhex;

struct HkdfCase {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  const char* prk;
  const char* okm;
};

// RFC 5869 appendix A, the three SHA-256 cases.
const HkdfCase kHkdf[] = {
    {"A.1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"A.2",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
     "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
     "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
     "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
     "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"A.3", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(CryptoVectors, HkdfSha256MatchesRfc5869) {
  for (const HkdfCase& c : kHkdf) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 32> prk{};
    ASSERT_TRUE(crypto::hkdf_extract(unhex(c.salt), unhex(c.ikm), prk));
    EXPECT_EQ(hex(prk), c.prk);
    std::vector<std::uint8_t> okm(std::string_view(c.okm).size() / 2);
    ASSERT_TRUE(crypto::hkdf_expand(prk, unhex(c.info), okm));
    EXPECT_EQ(hex(okm), c.okm);
  }
}

struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* aad;
  const char* plaintext;
  const char* ciphertext;
  const char* tag;
};

// "The Galois/Counter Mode of Operation" (McGrew and Viega, as submitted to
// NIST), test cases 13 to 16: AES-256 with 96-bit IVs.
const GcmCase kGcm[] = {
    {"13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoVectors, Aes256GcmOpensNistCasesAndRefusesAnyChange) {
  for (const GcmCase& c : kGcm) {
    SCOPED_TRACE(c.name);
    const auto key = unhex(c.key);
    const auto iv = unhex(c.iv);
    const auto aad = unhex(c.aad);
    std::vector<std::uint8_t> sealed = unhex(std::string(c.ciphertext) + c.tag);
    std::vector<std::uint8_t> out(sealed.size() - 16);
    const std::span<const std::uint8_t, 32> k(key.data(), 32);
    const std::span<const std::uint8_t, 12> n(iv.data(), 12);
    ASSERT_EQ(crypto::aes256_gcm_open(k, n, aad, sealed, out), crypto::OpenStatus::Ok);
    EXPECT_EQ(hex(out), c.plaintext);

    // Every byte of ciphertext and tag is covered, and so is the AAD.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      auto bad = sealed;
      bad[i] ^= 0x80;
      EXPECT_EQ(crypto::aes256_gcm_open(k, n, aad, bad, out), crypto::OpenStatus::TagMismatch) << i;
    }
    auto other_aad = aad;
    other_aad.push_back(0);
    EXPECT_EQ(crypto::aes256_gcm_open(k, n, other_aad, sealed, out), crypto::OpenStatus::TagMismatch);
  }
}

TEST(CryptoVectors, HmacSha256MatchesRfc4231) {
  // Test case 2: key "Jefe"; the message is split to show the two parts join.
  const std::string key = "Jefe";
  crypto::Digest d{};
  ASSERT_TRUE(crypto::hmac_sha256(testing::bytes_of(key), testing::bytes_of("what do ya want "),
                                  testing::bytes_of("for nothing?"), d));
  EXPECT_EQ(hex(d), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Two messages hashed together give what each gives alone: RFC 4231's
// long-key cases, then every way the key, the prefix and the two contents
// can fall on the 64-byte blocks, against OpenSSL's HMAC. The form runs as
// it is, unchecked, so a broken one fails here whatever the known-answer
// check decided.
void check_hmac_pairs(crypto::PairLanes lanes) {
  crypto::HmacSha256 mac;
  crypto::Digest a{};
  crypto::Digest b{};
  auto pair = [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix,
                  std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    return crypto::hmac_sha256_pair_as(lanes, mac, key, prefix, first, second, a, b);
  };
  const std::vector<std::uint8_t> long_key(131, 0xaa);
  ASSERT_TRUE(pair(long_key, testing::bytes_of("Test Using Larger Than Block"),
                   testing::bytes_of("-Size Key - Hash Key First"),
                   testing::bytes_of("-Size Key - Hash Key Firstand then some")));
  EXPECT_EQ(hex(a), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  ASSERT_TRUE(pair(long_key, {},
                   testing::bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                                     "data. The key needs to be hashed before being used by the HMAC algorithm."),
                   testing::bytes_of("Test Using Larger Than Block-Size Key - Hash Key First")));
  EXPECT_EQ(hex(a), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
  EXPECT_EQ(hex(b), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  const unsigned seed = 7;
  std::cout << "pair hashing contents from seed " << seed << "\n";
  std::mt19937 random(seed);
  auto bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& x : v) x = static_cast<std::uint8_t>(random());
    return v;
  };
  auto alone = [&](std::span<const std::uint8_t> key, std::span<const std::uint8_t> prefix,
                   std::span<const std::uint8_t> content) {
    crypto::Digest d{};
    EXPECT_TRUE(mac.begin(key) && mac.update(prefix) && mac.update(content) && mac.finish(d));
    return hex(d);
  };
  const std::pair<std::size_t, std::size_t> lengths[] = {
      {0, 0}, {1, 0}, {55, 56}, {56, 55}, {63, 64}, {64, 65}, {119, 120}, {4096, 65}, {2100, 4096}, {300'001, 300'000},
  };
  for (std::size_t key_length : {0, 32, 64, 65}) {
    const auto key = bytes(key_length);
    for (std::size_t prefix_length : {0, 6, 57, 64, 70}) {
      const auto prefix = bytes(prefix_length);
      for (const auto& [first_length, second_length] : lengths) {
        SCOPED_TRACE(std::to_string(key_length) + "-byte key, " + std::to_string(prefix_length) + "-byte prefix, " +
                     std::to_string(first_length) + " and " + std::to_string(second_length) + " bytes");
        const auto first = bytes(first_length);
        const auto second = bytes(second_length);
        ASSERT_TRUE(pair(key, prefix, first, second));
        EXPECT_EQ(hex(a), alone(key, prefix, first));
        EXPECT_EQ(hex(b), alone(key, prefix, second));
      }
    }
  }
  // Chunk-sized contents, one the other's first part: the lanes share no state.
  const auto key = bytes(32);
  const auto big = bytes((std::size_t{1} << 20) + 63);
  const std::span<const std::uint8_t> whole(big);
  ASSERT_TRUE(pair(key, testing::bytes_of("chunk"), whole, whole.first(1 << 20)));
  EXPECT_EQ(hex(a), alone(key, testing::bytes_of("chunk"), whole));
  EXPECT_EQ(hex(b), alone(key, testing::bytes_of("chunk"), whole.first(1 << 20)));

  // A stream of contents, each lane taking the next as soon as its own is
  // done: a lane then starts while the other is halfway through its body.
  std::vector<std::vector<std::uint8_t>> stream;
  for (std::size_t n : {70'000, 3, 200, 64, 1000, 130'000, 0, 129, 65'536, 5, 4097, 63}) stream.push_back(bytes(n));
  crypto::HmacLanes hashing(lanes, mac, key, testing::bytes_of("chunk"));
  std::size_t next = 0;
  std::size_t held[2] = {};
  std::size_t answered = 0;
  for (int lane : {0, 1}) {
    held[lane] = next;
    hashing.start(lane, stream[next++]);
  }
  for (;;) {
    crypto::Digest d{};
    bool hashed = false;
    const int lane = hashing.finish_one(d, hashed);
    if (lane < 0) break;
    ASSERT_TRUE(hashed);
    SCOPED_TRACE("content " + std::to_string(held[lane]) + " of the stream, lane " + std::to_string(lane));
    EXPECT_EQ(hex(d), alone(key, testing::bytes_of("chunk"), stream[held[lane]]));
    ++answered;
    if (next < stream.size()) {
      held[lane] = next;
      hashing.start(lane, stream[next++]);
    }
  }
  EXPECT_EQ(answered, stream.size());
}

// Each form this processor has, and always the OpenSSL path: the known
// answers (whose OpenSSL run shows the fixed answers are right), then the
// comparison with OpenSSL one message at a time.
class HmacPair : public ::testing::TestWithParam<crypto::PairLanes> {};

TEST_P(HmacPair, GivesTheKnownAnswersAndMatchesOneAtATime) {
  const crypto::PairLanes lanes = GetParam();
  const std::string name = testing::pair_form_name(lanes);
  if (!crypto::hmac_pair_lanes_supported(lanes)) {
    std::cout << "pair hashing form " << name << ": skipped, " << testing::pair_form_missing(lanes) << "\n";
    GTEST_SKIP() << testing::pair_form_missing(lanes);
  }
  std::cout << "pair hashing form " << name << ": ran\n";
  EXPECT_TRUE(crypto::hmac_pair_known_answers(lanes)) << name;
  check_hmac_pairs(lanes);
}

INSTANTIATE_TEST_SUITE_P(Forms, HmacPair, testing::kEachPairForm, testing::pair_form_test_name);

// The process uses the checked hand-written form where the processor has
// it, else OpenSSL; a forced form holds for every later pair until undone.
TEST(HmacPairDispatch, DefaultIsTheCheckedFormAndAForcedOneHolds) {
  using crypto::PairLanes;
  const bool sha = crypto::hmac_pair_lanes_supported(PairLanes::sha_extensions);
  const PairLanes expected = sha ? PairLanes::sha_extensions : PairLanes::none;
  EXPECT_EQ(crypto::hmac_pair_lanes(), expected);
  EXPECT_EQ(crypto::hmac_pair_hashing_available(), sha);

  ASSERT_TRUE(crypto::force_hmac_pair_lanes(PairLanes::none));
  EXPECT_EQ(crypto::hmac_pair_lanes(), PairLanes::none);
  EXPECT_FALSE(crypto::hmac_pair_hashing_available());
  EXPECT_EQ(crypto::force_hmac_pair_lanes(PairLanes::sha_extensions), sha);
  EXPECT_EQ(crypto::hmac_pair_lanes(), expected);
  ASSERT_TRUE(crypto::force_hmac_pair_lanes(std::nullopt));
  EXPECT_EQ(crypto::hmac_pair_lanes(), expected);
}

TEST(CryptoVectors, ConstantTimeCompareSeesEveryByte) {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto b = a;
    b[i] = 1;
    EXPECT_FALSE(crypto::equal_constant_time(a, b)) << i;
  }
  EXPECT_TRUE(crypto::equal_constant_time(a, a));
}

}  // namespace
}  // namespace vyr::repository
