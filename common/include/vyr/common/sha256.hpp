#pragma once
// SHA-256 through OpenSSL, with its result checked: a digest that could not
// be computed is nothing, never a buffer of whatever was in memory.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vyr {

using Sha256Digest = std::array<std::uint8_t, 32>;

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes);
std::optional<Sha256Digest> sha256(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::optional<std::string> sha256_hex(std::span<const std::uint8_t> bytes);
std::optional<std::string> sha256_hex(std::string_view bytes);

// SHA-256 fed in pieces, for inputs never held whole. `finish` is nothing
// when OpenSSL failed at any step; the stream takes no input after it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  std::optional<Sha256Digest> finish();

 private:
  evp_md_ctx_st* ctx_;
  bool ok_ = false;
};

}  // namespace vyr
