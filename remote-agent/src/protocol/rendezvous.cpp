#include "vyr/relay/rendezvous.hpp"

#include <array>
#include <vector>

#include "json_record.hpp"
#include "rendezvous_primitives.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/relay/constants.hpp"

namespace vyr::relay {
namespace {

using detail::kAesKeyBytes;
using detail::kGcmNonceBytes;
using detail::kGcmTagBytes;
using detail::kX25519Bytes;

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr AgentError kPlaintextInvalid{AgentError::Protocol, "VYR rendezvous plaintext is invalid"};
constexpr AgentError kKeyMalformed{AgentError::Protocol, "An VYR encryption key is malformed"};
constexpr AgentError kKeyLength{AgentError::Protocol, "An VYR encryption key has an invalid length"};
constexpr AgentError kDerivationFailed{AgentError::Crypto, "VYR rendezvous key derivation failed"};
constexpr AgentError kEncryptionFailed{AgentError::Crypto, "VYR rendezvous encryption failed"};
constexpr AgentError kMetadataInvalid{AgentError::Protocol, "VYR rendezvous ciphertext metadata is invalid"};
constexpr AgentError kNonceMalformed{AgentError::Protocol, "VYR rendezvous nonce is malformed"};
constexpr AgentError kNonceLength{AgentError::Protocol, "VYR rendezvous nonce has an invalid length"};
constexpr AgentError kCiphertextMalformed{AgentError::Protocol, "VYR rendezvous ciphertext is malformed"};
constexpr AgentError kAuthenticationFailed{AgentError::Crypto, "VYR rendezvous authentication failed"};

// Decodes an X25519 public key carried as text.
Result<std::array<std::uint8_t, kX25519Bytes>, AgentError> decode_key(std::string_view text) {
  auto decoded = base64url::decode(text);
  if (!decoded) return err(kKeyMalformed);
  if (decoded->size() != kX25519Bytes) return err(kKeyLength);
  std::array<std::uint8_t, kX25519Bytes> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// X25519 then HKDF-SHA256 with no salt and the derivation label as info.
Result<void, AgentError> derive_key(detail::X25519Bytes secret, detail::X25519Bytes peer,
                                    std::span<std::uint8_t, kAesKeyBytes> key) {
  SecretArray<kX25519Bytes> shared;
  switch (detail::x25519_shared_secret(secret, peer, shared.bytes)) {
    case detail::SharedSecretStatus::ok:
      break;
    case detail::SharedSecretStatus::unusable_peer_key:
      // A small-order point: no key can be agreed with it.
      return err(kKeyMalformed);
    case detail::SharedSecretStatus::failed:
      return err(kDerivationFailed);
  }
  if (!detail::hkdf_sha256({}, shared.bytes, as_bytes(kRendezvousKdfLabel), key)) {
    return err(kDerivationFailed);
  }
  return {};
}

// The additional data joins the identifiers with line feeds: a sender
// "dev_a\ndev_b" would bind the same bytes as another pair.
bool identifiers_ok(std::string_view sender, std::string_view recipient) {
  if (sender == recipient) return false;
  for (std::string_view id : {sender, recipient}) {
    for (unsigned char c : id) {
      if (c < 0x20 || c == 0x7f) return false;
    }
  }
  return true;
}

}  // namespace

AgentResult<std::array<std::uint8_t, 32>> rendezvous_public_key(std::span<const std::uint8_t, 32> secret) {
  std::array<std::uint8_t, kX25519Bytes> out{};
  if (!detail::x25519_public_key(secret, out)) return err(kDerivationFailed);
  return out;
}

Result<RendezvousCiphertext, AgentError> encrypt_rendezvous(std::string_view recipient_public_key,
                                                            std::string_view sender_device_id,
                                                            std::string_view recipient_device_id,
                                                            std::span<const std::uint8_t> plaintext,
                                                            RandomSource& random) {
  if (plaintext.empty() || plaintext.size() > kRendezvousMaxPlaintextBytes ||
      !identifiers_ok(sender_device_id, recipient_device_id)) {
    return err(kPlaintextInvalid);
  }
  auto recipient = decode_key(recipient_public_key);
  if (!recipient) return err(std::move(recipient).error());

  SecretArray<kX25519Bytes> ephemeral_secret;
  SecretArray<kAesKeyBytes> key;
  if (auto drawn = random_bytes(random, ephemeral_secret.bytes); !drawn) return err(std::move(drawn).error());
  std::array<std::uint8_t, kX25519Bytes> ephemeral_public{};
  if (!detail::x25519_public_key(ephemeral_secret.bytes, ephemeral_public)) {
    return err(kDerivationFailed);
  }
  auto derived = derive_key(ephemeral_secret.bytes, *recipient, key.bytes);
  if (!derived) return err(std::move(derived).error());

  std::array<std::uint8_t, kGcmNonceBytes> nonce{};
  if (auto drawn = random_bytes(random, nonce); !drawn) return err(std::move(drawn).error());
  const std::string aad = rendezvous_aad(sender_device_id, recipient_device_id);
  std::vector<std::uint8_t> sealed;
  if (!detail::aes256gcm_seal(key.bytes, nonce, as_bytes(aad), plaintext, sealed)) {
    return err(kEncryptionFailed);
  }
  RendezvousCiphertext out;
  out.schema = std::string(kRendezvousSchema);
  out.algorithm = std::string(kRendezvousAlgorithm);
  out.ephemeral_public_key = base64url::encode(ephemeral_public);
  out.nonce = base64url::encode(nonce);
  out.ciphertext = base64url::encode(sealed);
  return out;
}

Result<SecretBytes, AgentError> decrypt_rendezvous(std::span<const std::uint8_t, 32> recipient_secret,
                                                   std::string_view sender_device_id,
                                                   std::string_view recipient_device_id,
                                                   const RendezvousCiphertext& sealed) {
  if (sealed.schema != kRendezvousSchema || sealed.algorithm != kRendezvousAlgorithm ||
      !identifiers_ok(sender_device_id, recipient_device_id)) {
    return err(kMetadataInvalid);
  }
  auto ephemeral = decode_key(sealed.ephemeral_public_key);
  if (!ephemeral) return err(std::move(ephemeral).error());
  auto nonce = base64url::decode(sealed.nonce);
  if (!nonce) return err(kNonceMalformed);
  if (nonce->size() != kGcmNonceBytes) return err(kNonceLength);
  auto body = base64url::decode(sealed.ciphertext);
  if (!body) return err(kCiphertextMalformed);

  SecretArray<kAesKeyBytes> key;
  auto derived = derive_key(recipient_secret, *ephemeral, key.bytes);
  if (!derived) return err(std::move(derived).error());

  const auto refused = [] { return err(kAuthenticationFailed); };
  if (body->size() < kGcmTagBytes) return refused();
  SecretBytes plaintext(body->size() - kGcmTagBytes);
  const std::string aad = rendezvous_aad(sender_device_id, recipient_device_id);
  if (!detail::aes256gcm_open(key.bytes, std::span<const std::uint8_t, kGcmNonceBytes>(nonce->data(), kGcmNonceBytes),
                              as_bytes(aad), *body, plaintext.bytes())) {
    return refused();
  }
  return plaintext;
}

std::string rendezvous_aad(std::string_view sender_device_id, std::string_view recipient_device_id) {
  std::string aad;
  aad.reserve(kRendezvousAadLabel.size() + sender_device_id.size() + recipient_device_id.size() + 2);
  aad.append(kRendezvousAadLabel);
  aad.push_back('\n');
  aad.append(sender_device_id);
  aad.push_back('\n');
  aad.append(recipient_device_id);
  return aad;
}

json::SortedJson rendezvous_ciphertext_json(const RendezvousCiphertext& sealed) {
  json::SortedJson out = json::SortedJson::object();
  out["schema"] = sealed.schema;
  out["algorithm"] = sealed.algorithm;
  out["ephemeralPublicKey"] = sealed.ephemeral_public_key;
  out["nonce"] = sealed.nonce;
  out["ciphertext"] = sealed.ciphertext;
  return out;
}

Result<RendezvousCiphertext, std::string> read_rendezvous_ciphertext(const json::Json& value) {
  auto reader = json::Record::open(value, "RendezvousCiphertext",
                                           {"schema", "algorithm", "ephemeralPublicKey", "nonce", "ciphertext"});
  if (!reader) return err(std::move(reader).error());
  RendezvousCiphertext out;
  for (auto [key, field] : {std::pair{"schema", &out.schema}, std::pair{"algorithm", &out.algorithm},
                            std::pair{"ephemeralPublicKey", &out.ephemeral_public_key},
                            std::pair{"nonce", &out.nonce}, std::pair{"ciphertext", &out.ciphertext}}) {
    auto text = reader->text(key);
    if (!text) return err(std::move(text).error());
    *field = std::move(*text);
  }
  return out;
}

Result<RendezvousCiphertext, std::string> parse_rendezvous_ciphertext(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_rendezvous_ciphertext(v); });
}

}  // namespace vyr::relay
