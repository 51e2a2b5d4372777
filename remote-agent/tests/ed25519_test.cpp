// Ed25519 against RFC 8032 section 7.1 and the public-key decoding rule.
#include <gtest/gtest.h>

#include "relay_fixture.hpp"
#include <sstream>

#include "vyr/common/base64.hpp"
#include "vyr/common/process.hpp"
#include "vyr/relay/keys.hpp"

namespace vyr::relay {
namespace {

using testing::from_hex;
using testing::to_hex;

struct Rfc8032Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

const Rfc8032Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto seed = from_hex(v.secret);
    auto key = SigningKey::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(to_hex(key->public_key()), v.public_key);
    auto message = from_hex(v.message);
    auto signature = key->sign(message);
    ASSERT_TRUE(signature.ok());
    EXPECT_EQ(to_hex(*signature), v.signature);

    auto verifying = decode_verifying_key(base64url::encode(from_hex(v.public_key)));
    ASSERT_TRUE(verifying.ok());
    EXPECT_TRUE(verifying->verify(message, *signature));
    auto other = message;
    other.push_back(0);
    EXPECT_FALSE(verifying->verify(other, *signature));
  }
}

TEST(Ed25519, NonCanonicalScalarHalfDoesNotVerify) {
  // S + L still fits 32 bytes and is the same residue; RFC 8032 demands S < L.
  const auto& v = kVectors[0];
  auto signature = from_hex(v.signature);
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  auto key = decode_verifying_key(base64url::encode(from_hex(v.public_key)));
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->verify({}, signature));
}

TEST(Ed25519, PublicKeyDecodingRule) {
  struct Case {
    const char* name;
    std::string text;
    const char* sentence;  // nullptr: accepted
  };
  const std::string p_le = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";  // y = p
  const Case cases[] = {
      {"RFC key", base64url::encode(from_hex(kVectors[0].public_key)), nullptr},
      // y = 1, x = 0: the identity, a (small-order) point; no further test.
      {"identity", base64url::encode(from_hex("0100000000000000000000000000000000000000000000000000000000000000")),
       nullptr},
      // y = 0 gives x^2 = -1/1 = -1, which is a square mod p (x = sqrt(-1)).
      {"y zero", base64url::encode(from_hex(std::string(64, '0'))), nullptr},
      // y = 2: (y^2-1)/(d y^2+1) has no square root.
      {"y two", base64url::encode(from_hex("0200000000000000000000000000000000000000000000000000000000000000")),
       "An VYR public signing key is invalid"},
      {"y equals p", base64url::encode(from_hex(p_le)), "An VYR public signing key is invalid"},
      {"y above p", base64url::encode(from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       "An VYR public signing key is invalid"},
      {"negative zero x", base64url::encode(from_hex("0100000000000000000000000000000000000000000000000000000000000080")),
       "An VYR public signing key is invalid"},
      {"31 bytes", base64url::encode(std::vector<std::uint8_t>(31, 1)), "An VYR public signing key has an invalid length"},
      {"33 bytes", base64url::encode(std::vector<std::uint8_t>(33, 1)), "An VYR public signing key has an invalid length"},
      {"empty", "", "An VYR public signing key has an invalid length"},
      {"padded", base64url::encode(from_hex(kVectors[0].public_key)) + "=", "An VYR public signing key is malformed"},
      {"standard alphabet", "+" + base64url::encode(from_hex(kVectors[0].public_key)).substr(1),
       "An VYR public signing key is malformed"},
      {"whitespace", " " + base64url::encode(from_hex(kVectors[0].public_key)), "An VYR public signing key is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_verifying_key(c.text);
    if (c.sentence == nullptr) {
      EXPECT_TRUE(key.ok()) << key.error();
    } else {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().sentence(), std::string_view(c.sentence));
      EXPECT_EQ(key.error().kind(), AgentError::Protocol);
    }
  }
}

// Our decoding agrees with the decoding of RFC 8032's reference code (run by
// Python) on small y values, values around p, and pseudo-random encodings,
// each with both sign bits.
TEST(Ed25519, DecodingAgreesWithReferenceCode) {
  std::vector<std::array<std::uint8_t, 32>> encodings;
  auto add = [&](std::array<std::uint8_t, 32> e) {
    encodings.push_back(e);
    e[31] ^= 0x80;
    encodings.push_back(e);
  };
  for (int y = 0; y < 48; ++y) {
    std::array<std::uint8_t, 32> e{};
    e[0] = static_cast<std::uint8_t>(y);
    add(e);
  }
  for (int below = -2; below <= 18; ++below) {  // p - 2 ... p + 18 (2^255 - 1)
    std::array<std::uint8_t, 32> e;
    e.fill(0xff);
    e[31] = 0x7f;
    e[0] = static_cast<std::uint8_t>(0xed + below);
    add(e);
  }
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int n = 0; n < 64; ++n) {
    std::array<std::uint8_t, 32> e;
    for (auto& b : e) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(state >> 56);
    }
    add(e);
  }

  process::Command command{"/usr/bin/python3", {(testing::source_dir() / "remote-agent/tests/tools/rfc8032_points.py").string()}, {}, {}};
  for (const auto& e : encodings) command.args.push_back(to_hex(e));
  auto run = process::run_capture(command);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->exit.success()) << run->err;

  std::istringstream lines(run->out);
  std::size_t seen = 0, accepted = 0;
  for (std::string hex, verdict; lines >> hex >> verdict; ++seen) {
    ASSERT_LT(seen, encodings.size());
    ASSERT_EQ(hex, to_hex(encodings[seen]));
    const bool ours = is_edwards_point(encodings[seen]);
    EXPECT_EQ(ours, verdict == "1") << hex;
    accepted += ours;
  }
  EXPECT_EQ(seen, encodings.size());
  EXPECT_GT(accepted, encodings.size() / 4);  // the table exercises both answers
  EXPECT_LT(accepted, encodings.size() * 3 / 4);
}

}  // namespace
}  // namespace vyr::relay
