#include "vyr/common/sha256.hpp"

#include <openssl/evp.h>

#include "vyr/common/hex.hpp"

namespace vyr {

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  auto digest = sha256(bytes);
  if (!digest) return std::nullopt;
  return hex::encode(*digest);
}

std::optional<std::string> sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  if (!digest) return std::nullopt;
  return hex::encode(*digest);
}

}  // namespace vyr

namespace vyr {

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::string_view bytes) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Digest> Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size()) {
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;  // a finished context takes no more input
  return digest;
}

}  // namespace vyr
