// The primitives beneath rendezvous sealing against published vectors:
// RFC 7748 (X25519), RFC 5869 (HKDF-SHA256), the GCM reference document's AES-256
// test cases (as used by NIST's validation).
#include <gtest/gtest.h>

#include <array>

#include "hex.hpp"
#include "protocol/rendezvous_primitives.hpp"

namespace vyr::relay::detail {
namespace {

using testing::to_hex;
using testing::from_hex;

std::array<std::uint8_t, 32> key32(std::string_view h) {
  std::array<std::uint8_t, 32> out{};
  const auto bytes = from_hex(h);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> shared{};
    ASSERT_EQ(x25519_shared_secret(key32(c.scalar), key32(c.u), shared), SharedSecretStatus::ok);
    EXPECT_EQ(to_hex(shared), c.out);
  }
}

TEST(X25519, Rfc7748IteratedThousandTimes) {
  std::array<std::uint8_t, 32> k{9};
  std::array<std::uint8_t, 32> u{9};
  for (int i = 0; i < 1000; ++i) {
    std::array<std::uint8_t, 32> next{};
    ASSERT_EQ(x25519_shared_secret(k, u, next), SharedSecretStatus::ok);
    u = k;
    k = next;
    if (i == 0) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellman) {
  const auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> alice_pub{}, bob_pub{}, s1{}, s2{};
  ASSERT_TRUE(x25519_public_key(alice, alice_pub));
  ASSERT_TRUE(x25519_public_key(bob, bob_pub));
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_EQ(x25519_shared_secret(alice, bob_pub, s1), SharedSecretStatus::ok);
  ASSERT_EQ(x25519_shared_secret(bob, alice_pub, s2), SharedSecretStatus::ok);
  EXPECT_EQ(to_hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
}

// Points of small order give an all-zero shared secret whatever the scalar.
TEST(X25519, SmallOrderPeerKeysAreUnusable) {
  const auto secret = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                            "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    std::array<std::uint8_t, 32> shared{};
    shared.fill(0xAA);
    EXPECT_EQ(x25519_shared_secret(secret, key32(point), shared), SharedSecretStatus::unusable_peer_key) << point;
    EXPECT_EQ(to_hex(shared), std::string(64, '0')) << "nothing of the step is left behind";
  }
}

TEST(HkdfSha256, Rfc5869TestCases) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  std::vector<std::uint8_t> ikm2, salt2, info2;
  for (int i = 0x00; i < 0x50; ++i) ikm2.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0x60; i < 0xb0; ++i) salt2.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0xb0; i < 0x100; ++i) info2.push_back(static_cast<std::uint8_t>(i));
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
       "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt and no info: the form rendezvous sealing uses (there with info).
      {std::vector<std::uint8_t>(22, 0x0b), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
  }
  // An absent salt is a salt of HashLen zero bytes.
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(hkdf_sha256({}, ikm2, info2, a));
  ASSERT_TRUE(hkdf_sha256(std::vector<std::uint8_t>(32, 0), ikm2, info2, b));
  EXPECT_EQ(a, b);
}

TEST(Aes256Gcm, ReferenceTestCases) {
  struct Case {
    const char *key, *nonce, *aad, *plaintext, *sealed;
  };
  const char* k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const char* p15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39";
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2", p15,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const auto key = key32(c.key);
    std::array<std::uint8_t, 12> nonce{};
    const auto n = from_hex(c.nonce);
    std::copy(n.begin(), n.end(), nonce.begin());
    const auto aad = from_hex(c.aad);
    const auto plaintext = from_hex(c.plaintext);
    std::vector<std::uint8_t> sealed;
    ASSERT_TRUE(aes256gcm_seal(key, nonce, aad, plaintext, sealed));
    EXPECT_EQ(to_hex(sealed), c.sealed);

    std::vector<std::uint8_t> opened(sealed.size() - 16);
    ASSERT_TRUE(aes256gcm_open(key, nonce, aad, sealed, opened));
    EXPECT_EQ(opened, plaintext);

    // Any changed byte, the tag's included, is refused and leaves no plaintext.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      auto bad = sealed;
      bad[i] ^= 0x80;
      std::vector<std::uint8_t> out(bad.size() - 16, 0x55);
      EXPECT_FALSE(aes256gcm_open(key, nonce, aad, bad, out)) << i;
      EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0)) << i;
    }
  }
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(aes256gcm_open(key32(k15), std::array<std::uint8_t, 12>{}, {}, std::vector<std::uint8_t>(15), none));
}

}  // namespace
}  // namespace vyr::relay::detail
