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
