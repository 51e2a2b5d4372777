#include "vyr/common/secret.hpp"

#include <openssl/crypto.h>

namespace vyr {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::span<char> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never reallocates; it makes the tail past the
  // current text part of the string, so the cleanse stays within it.
  text.resize(text.capacity());
  wipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  bytes.resize(bytes.capacity());
  wipe(std::span<std::uint8_t>(bytes));
  bytes.clear();
}

}  // namespace vyr
