#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "vyr/common/base64.hpp"
#include "vyr/relay/keys.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kKeyMalformed{AgentError::Protocol, "An VYR public signing key is malformed"};
constexpr AgentError kKeyLength{AgentError::Protocol, "An VYR public signing key has an invalid length"};
constexpr AgentError kKeyInvalid{AgentError::Protocol, "An VYR public signing key is invalid"};
constexpr AgentError kSigningFailed{AgentError::Crypto, "VYR request signing failed"};

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

AgentResult<VerifyingKey> decode_verifying_key(std::string_view text) {
  auto bytes = base64url::decode(text);
  if (!bytes) return err(kKeyMalformed);
  if (bytes->size() != kEd25519PublicKeySize) return err(kKeyLength);
  std::array<std::uint8_t, kEd25519PublicKeySize> key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!is_edwards_point(key)) return err(kKeyInvalid);
  return VerifyingKey(key);
}

bool VerifyingKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

AgentResult<SigningKey> SigningKey::from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return err(kSigningFailed);
  std::array<std::uint8_t, kEd25519PublicKeySize> public_key{};
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    return err(kSigningFailed);
  }
  return SigningKey(key.release(), public_key);
}

SigningKey::SigningKey(SigningKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), public_key_(other.public_key_) {}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    public_key_ = other.public_key_;
  }
  return *this;
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

AgentResult<Ed25519Signature> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key_ || !ctx) return err(kSigningFailed);
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return err(kSigningFailed);
  }
  return signature;
}

}  // namespace vyr::relay
