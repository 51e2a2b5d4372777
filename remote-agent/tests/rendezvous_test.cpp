// Sealing and opening rendezvous messages: round trips, the order of the
// checks, boundaries, and every kind of tampering.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hex.hpp"
#include "protocol/rendezvous_primitives.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/relay/constants.hpp"
#include "vyr/relay/rendezvous.hpp"

namespace vyr::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts draws and can be told to fail from a given draw on.
class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(int fail_from = -1) : fail_from_(fail_from) {}
  bool fill(std::span<std::uint8_t> out) override {
    const int draw = draws++;
    if (fail_from_ >= 0 && draw >= fail_from_) return false;
    return system_random().fill(out);
  }
  int draws = 0;

 private:
  int fail_from_;
};

struct Recipient {
  std::array<std::uint8_t, 32> secret{};
  std::string public_key;  // base64url
};

Recipient make_recipient(std::uint8_t seed) {
  Recipient r;
  for (std::size_t i = 0; i < 32; ++i) r.secret[i] = static_cast<std::uint8_t>(seed + 7 * i);
  std::array<std::uint8_t, 32> pub{};
  EXPECT_TRUE(detail::x25519_public_key(r.secret, pub));
  r.public_key = base64url::encode(pub);
  return r;
}

const std::string kSender = "dev_target_0123456789abcdef";
const std::string kAgent = "dev_agent_fedcba9876543210";

void expect_error(const AgentError& error, AgentError::Kind kind, std::string_view sentence) {
  EXPECT_EQ(error.kind(), kind) << error.sentence();
  EXPECT_EQ(error.sentence(), sentence);
}

class Rendezvous : public ::testing::Test {
 protected:
  Recipient agent = make_recipient(3);
  Bytes message = bytes_of("{\"schema\":\"vyr.fleet-command.v1\",\"note\":\"h\xC3\xA9llo\"}");

  RendezvousCiphertext seal() {
    auto sealed = encrypt_rendezvous(agent.public_key, kSender, kAgent, message);
    EXPECT_TRUE(sealed.ok());
    return *sealed;
  }
  Result<SecretBytes, AgentError> open(const RendezvousCiphertext& c, const std::string& from = kSender,
                                       const std::string& to = kAgent) {
    return decrypt_rendezvous(agent.secret, from, to, c);
  }
};

TEST_F(Rendezvous, SealedMessageOpensForItsRecipient) {
  const RendezvousCiphertext sealed = seal();
  EXPECT_EQ(sealed.schema, "vyr.rendezvous-ciphertext.v1");
  EXPECT_EQ(sealed.algorithm, "X25519-AES256GCM-HKDFSHA256-v1");
  EXPECT_EQ(sealed.ephemeral_public_key.size(), 43u);
  EXPECT_EQ(sealed.nonce.size(), 16u);
  EXPECT_EQ(base64url::decode(sealed.ciphertext)->size(), message.size() + 16);
  auto opened = open(sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().sentence();
  EXPECT_EQ(Bytes(opened->bytes().begin(), opened->bytes().end()), message);
}

TEST_F(Rendezvous, EverySealIsFresh) {
  const RendezvousCiphertext a = seal();
  const RendezvousCiphertext b = seal();
  EXPECT_NE(a.ephemeral_public_key, b.ephemeral_public_key);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(open(a)->view(), open(b)->view());
}

TEST(RendezvousAad, LabelThenIdentifiersSeparatedByLineFeeds) {
  EXPECT_EQ(rendezvous_aad("dev_a", "dev_b"), std::string(kRendezvousAadLabel) + "\ndev_a\ndev_b");
  EXPECT_EQ(rendezvous_aad("", ""), std::string(kRendezvousAadLabel) + "\n\n");
  // Used exactly as passed: no trimming, no case change.
  EXPECT_EQ(rendezvous_aad(" Dev_A ", "d\xC3\xA9v"), std::string(kRendezvousAadLabel) + "\n Dev_A \nd\xC3\xA9v");
}

TEST_F(Rendezvous, PlaintextSizeBoundaries) {
  Bytes largest(kRendezvousMaxPlaintextBytes, 0x5a);
  auto sealed = encrypt_rendezvous(agent.public_key, kSender, kAgent, largest);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->ciphertext.size(), 43691u);
  EXPECT_EQ(base64url::decode(sealed->ciphertext)->size(), 32768u);
  EXPECT_EQ(open(*sealed)->size(), largest.size());

  auto one = encrypt_rendezvous(agent.public_key, kSender, kAgent, Bytes{0});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(open(*one)->size(), 1u);

  // Refused before anything is drawn from the random source.
  for (const Bytes& bad : {Bytes{}, Bytes(kRendezvousMaxPlaintextBytes + 1, 1)}) {
    CountingRandom random;
    auto refused = encrypt_rendezvous(agent.public_key, kSender, kAgent, bad, random);
    ASSERT_FALSE(refused.ok());
    expect_error(refused.error(), AgentError::Protocol, "VYR rendezvous plaintext is invalid");
    EXPECT_EQ(random.draws, 0);
  }
}

TEST_F(Rendezvous, SenderEqualToRecipientIsRefusedBothWays) {
  CountingRandom random;
  auto sealed = encrypt_rendezvous(agent.public_key, kAgent, kAgent, message, random);
  ASSERT_FALSE(sealed.ok());
  expect_error(sealed.error(), AgentError::Protocol, "VYR rendezvous plaintext is invalid");
  EXPECT_EQ(random.draws, 0);

  // Opening checks this before decoding anything.
  RendezvousCiphertext broken = seal();
  broken.ephemeral_public_key = "!";
  broken.nonce = "!";
  broken.ciphertext = "!";
  auto opened = open(broken, kAgent, kAgent);
  ASSERT_FALSE(opened.ok());
  expect_error(opened.error(), AgentError::Protocol, "VYR rendezvous ciphertext metadata is invalid");
}

// The additional data joins the identifiers with line feeds, so without the
// refusal "dev_a\ndev_b" -> "dev_c" would bind the same bytes as
// "dev_a" -> "dev_b\ndev_c".
TEST_F(Rendezvous, IdentifiersWithControlCharactersAreRefusedBothWays) {
  EXPECT_EQ(rendezvous_aad("dev_a\ndev_b", "dev_c"), rendezvous_aad("dev_a", "dev_b\ndev_c"));
  const std::pair<std::string, std::string> pairs[] = {
      {"dev_a\ndev_b", "dev_c"},
      {"dev_a", "dev_b\ndev_c"},
      {kSender + "\r\n", kAgent},
      {kSender, std::string(kAgent) + std::string(1, '\0')},
      {kSender, kAgent + "\x7f"},
  };
  const RendezvousCiphertext good = seal();
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(from + " -> " + to);
    CountingRandom random;
    auto sealed = encrypt_rendezvous(agent.public_key, from, to, message, random);
    ASSERT_FALSE(sealed.ok());
    expect_error(sealed.error(), AgentError::Protocol, "VYR rendezvous plaintext is invalid");
    EXPECT_EQ(random.draws, 0);
    auto opened = open(good, from, to);
    ASSERT_FALSE(opened.ok());
    expect_error(opened.error(), AgentError::Protocol, "VYR rendezvous ciphertext metadata is invalid");
  }
}

TEST_F(Rendezvous, RecipientKeyMustBeStrictBase64urlOf32Bytes) {
  const Bytes key32(32, 0x42);
  const std::string good = base64url::encode(key32);
  struct Case {
    std::string key;
    const char* sentence;
  };
  std::string plus = good;
  plus[3] = '+';
  std::string slash = good;
  slash[5] = '/';
  std::string noncanonical = good;
  noncanonical.back() = static_cast<char>(noncanonical.back() + 1);  // unused low bits set
  const Case cases[] = {
      {good + "=", "An VYR encryption key is malformed"},
      {plus, "An VYR encryption key is malformed"},
      {slash, "An VYR encryption key is malformed"},
      {noncanonical, "An VYR encryption key is malformed"},
      {good.substr(0, 42) + " ", "An VYR encryption key is malformed"},
      {base64url::encode(Bytes(31, 1)), "An VYR encryption key has an invalid length"},
      {base64url::encode(Bytes(33, 1)), "An VYR encryption key has an invalid length"},
      {"", "An VYR encryption key has an invalid length"},
  };
  for (const Case& c : cases) {
    CountingRandom random;
    auto sealed = encrypt_rendezvous(c.key, kSender, kAgent, message, random);
    ASSERT_FALSE(sealed.ok()) << c.key;
    expect_error(sealed.error(), AgentError::Protocol, c.sentence);
    EXPECT_EQ(random.draws, 0) << c.key;
  }
}

TEST_F(Rendezvous, RandomSourceFailureAtEitherDraw) {
  for (int fail_from : {0, 1}) {
    CountingRandom random(fail_from);
    auto sealed = encrypt_rendezvous(agent.public_key, kSender, kAgent, message, random);
    ASSERT_FALSE(sealed.ok());
    expect_error(sealed.error(), AgentError::Crypto, "Secure randomness is unavailable");
    EXPECT_EQ(random.draws, fail_from + 1);
  }
}

// A recipient or ephemeral key of small order gives an all-zero shared secret,
// which no key can be derived from.
TEST_F(Rendezvous, SmallOrderKeysCannotBeUsed) {
  const std::string small_order[] = {
      base64url::encode(Bytes(32, 0)),
      base64url::encode(testing::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")),
  };
  for (const std::string& key : small_order) {
    auto sealed = encrypt_rendezvous(key, kSender, kAgent, message);
    ASSERT_FALSE(sealed.ok());
    expect_error(sealed.error(), AgentError::Protocol, "An VYR encryption key is malformed");

    RendezvousCiphertext forged = seal();
    forged.ephemeral_public_key = key;
    auto opened = open(forged);
    ASSERT_FALSE(opened.ok());
    expect_error(opened.error(), AgentError::Protocol, "An VYR encryption key is malformed");
  }
}

TEST_F(Rendezvous, MetadataIsCheckedFirstAndExactly) {
  const RendezvousCiphertext good = seal();
  std::vector<RendezvousCiphertext> bad;
  for (std::string schema : {"VYR.rendezvous-ciphertext.v1", "vyr.rendezvous-ciphertext.v2",
                             "vyr.rendezvous-ciphertext.v1 ", ""}) {
    RendezvousCiphertext c = good;
    c.schema = schema;
    bad.push_back(c);
  }
  for (std::string algorithm : {"x25519-AES256GCM-HKDFSHA256-v1", "X25519-AES256GCM-HKDFSHA256-V1",
                                "X25519-AES128GCM-HKDFSHA256-v1"}) {
    RendezvousCiphertext c = good;
    c.algorithm = algorithm;
    bad.push_back(c);
  }
  RendezvousCiphertext both = good;
  both.schema = "vyr.other.v1";
  both.nonce = "***";
  bad.push_back(both);
  for (const RendezvousCiphertext& c : bad) {
    auto opened = open(c);
    ASSERT_FALSE(opened.ok());
    expect_error(opened.error(), AgentError::Protocol, "VYR rendezvous ciphertext metadata is invalid");
  }
}

TEST_F(Rendezvous, DecodingErrorsInOrder) {
  const RendezvousCiphertext good = seal();
  struct Case {
    std::string RendezvousCiphertext::*field;
    std::string value;
    AgentError::Kind kind;
    const char* sentence;
  };
  const Case cases[] = {
      {&RendezvousCiphertext::ephemeral_public_key, good.ephemeral_public_key + "=", AgentError::Protocol,
       "An VYR encryption key is malformed"},
      {&RendezvousCiphertext::ephemeral_public_key, base64url::encode(Bytes(31, 9)), AgentError::Protocol,
       "An VYR encryption key has an invalid length"},
      {&RendezvousCiphertext::nonce, good.nonce.substr(0, 15) + "+", AgentError::Protocol,
       "VYR rendezvous nonce is malformed"},
      {&RendezvousCiphertext::nonce, base64url::encode(Bytes(16, 0)), AgentError::Protocol,
       "VYR rendezvous nonce has an invalid length"},
      {&RendezvousCiphertext::nonce, "", AgentError::Protocol, "VYR rendezvous nonce has an invalid length"},
      {&RendezvousCiphertext::ciphertext, good.ciphertext + "=", AgentError::Protocol,
       "VYR rendezvous ciphertext is malformed"},
      {&RendezvousCiphertext::ciphertext, "/" + good.ciphertext.substr(1), AgentError::Protocol,
       "VYR rendezvous ciphertext is malformed"},
      // Too short to hold a tag: refused as unauthentic, not as malformed.
      {&RendezvousCiphertext::ciphertext, "", AgentError::Crypto, "VYR rendezvous authentication failed"},
      {&RendezvousCiphertext::ciphertext, base64url::encode(Bytes(15, 0)), AgentError::Crypto,
       "VYR rendezvous authentication failed"},
  };
  for (const Case& c : cases) {
    RendezvousCiphertext sealed = good;
    sealed.*c.field = c.value;
    auto opened = open(sealed);
    ASSERT_FALSE(opened.ok()) << c.value;
    expect_error(opened.error(), c.kind, c.sentence);
  }
  // An earlier field's fault wins over a later one.
  RendezvousCiphertext two = good;
  two.nonce = "bad=";
  two.ciphertext = "bad=";
  expect_error(open(two).error(), AgentError::Protocol, "VYR rendezvous nonce is malformed");
}

// Flip one bit in one decoded byte of a field and write it back.
std::string flipped(const std::string& text, std::size_t index, std::uint8_t mask) {
  Bytes bytes = *base64url::decode(text);
  bytes[index] ^= mask;
  return base64url::encode(bytes);
}

TEST_F(Rendezvous, EveryChangedByteIsRefused) {
  const RendezvousCiphertext good = seal();
  const auto refused = [&](const RendezvousCiphertext& c, const std::string& from, const std::string& to) {
    auto opened = open(c, from, to);
    if (opened.ok()) return false;
    return opened.error() == AgentError{AgentError::Crypto, "VYR rendezvous authentication failed"};
  };
  for (std::size_t i = 0; i < message.size() + 16; ++i) {
    RendezvousCiphertext c = good;
    c.ciphertext = flipped(good.ciphertext, i, 0x01);
    EXPECT_TRUE(refused(c, kSender, kAgent)) << "ciphertext byte " << i;
  }
  for (std::size_t i = 0; i < 12; ++i) {
    RendezvousCiphertext c = good;
    c.nonce = flipped(good.nonce, i, 0x01);
    EXPECT_TRUE(refused(c, kSender, kAgent)) << "nonce byte " << i;
  }
  // Bit 255 of an X25519 key is ignored by the function itself (RFC 7748), so
  // the tampering here changes a bit the shared secret depends on.
  for (std::size_t i = 0; i < 32; ++i) {
    RendezvousCiphertext c = good;
    c.ephemeral_public_key = flipped(good.ephemeral_public_key, i, 0x02);
    EXPECT_TRUE(refused(c, kSender, kAgent)) << "ephemeral key byte " << i;
  }
  for (std::size_t i = 0; i < kSender.size(); ++i) {
    std::string from = kSender;
    from[i] ^= 0x01;  // stays printable: control characters are refused earlier
    EXPECT_TRUE(refused(good, from, kAgent)) << "sender byte " << i;
  }
  for (std::size_t i = 0; i < kAgent.size(); ++i) {
    std::string to = kAgent;
    to[i] ^= 0x01;
    EXPECT_TRUE(refused(good, kSender, to)) << "recipient byte " << i;
  }
  EXPECT_TRUE(refused(good, kAgent, kSender)) << "identifiers swapped";
  EXPECT_TRUE(refused(good, kSender + "x", kAgent)) << "identifier extended";
  EXPECT_TRUE(refused(good, kSender, kAgent.substr(1))) << "identifier shortened";
  // Another recipient's secret.
  Recipient other = make_recipient(99);
  auto opened = decrypt_rendezvous(other.secret, kSender, kAgent, good);
  ASSERT_FALSE(opened.ok());
  expect_error(opened.error(), AgentError::Crypto, "VYR rendezvous authentication failed");
}

TEST(RendezvousCiphertextJson, WrittenInAscendingKeyOrder) {
  const RendezvousCiphertext c{"s", "a", "e", "n", "c"};
  EXPECT_EQ(rendezvous_ciphertext_json(c).dump(),
            R"({"algorithm":"a","ciphertext":"c","ephemeralPublicKey":"e","nonce":"n","schema":"s"})");
}

TEST(RendezvousCiphertextJson, ReaderIsStrictAboutShapeOnly) {
  auto read = parse_rendezvous_ciphertext(
      R"({"nonce":"n","schema":"other","ciphertext":"!!","algorithm":"a","ephemeralPublicKey":"e"})");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, (RendezvousCiphertext{"other", "a", "e", "n", "!!"}));

  for (const char* bad : {
           R"({"schema":"s","algorithm":"a","ephemeralPublicKey":"e","nonce":"n"})",
           R"({"schema":"s","algorithm":"a","ephemeralPublicKey":"e","nonce":"n","ciphertext":"c","x":"y"})",
           R"({"schema":"s","algorithm":"a","ephemeralPublicKey":"e","nonce":"n","ciphertext":"c","nonce":"n"})",
           R"({"schema":"s","algorithm":"a","ephemeralPublicKey":"e","nonce":12,"ciphertext":"c"})",
           R"({"schema":null,"algorithm":"a","ephemeralPublicKey":"e","nonce":"n","ciphertext":"c"})",
           R"(["s","a","e","n","c"])",
           R"({"schema":"s","algorithm":"a","ephemeralPublicKey":"e","nonce":"n","ciphertext":"c"} {})",
       }) {
    EXPECT_FALSE(parse_rendezvous_ciphertext(bad).ok()) << bad;
  }
}

TEST_F(Rendezvous, WrittenRecordReadsBackAndOpens) {
  const RendezvousCiphertext sealed = seal();
  auto read = parse_rendezvous_ciphertext(rendezvous_ciphertext_json(sealed).dump());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, sealed);
  EXPECT_EQ(open(*read)->view(), std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
}

}  // namespace
}  // namespace vyr::relay
