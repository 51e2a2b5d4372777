#include "vyr/common/base64.hpp"

#include <array>

namespace vyr::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_reverse() {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr std::array<std::int8_t, 256> kReverse = make_reverse();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 4 == 1) {
    return err("Base64 text has a length that leaves a single character in its last group.");
  }
  for (const char c : text) {
    if (c == '=') return err("Base64 text must not carry \"=\" padding.");
    if (kReverse[static_cast<std::uint8_t>(c)] < 0) {
      return err("Base64 text contains a character outside the URL-safe alphabet.");
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kReverse[static_cast<std::uint8_t>(c)]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // 2 or 4 bits are left over after a short last group; they must be zero so
  // that each byte string has exactly one accepted text.
  if (acc != 0) return err("Base64 text has non-zero unused bits in its last character.");
  return out;
}

}  // namespace vyr::base64url

namespace vyr::base64 {
namespace {

std::string to_standard(std::string url_form) {
  for (char& c : url_form) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (url_form.size() % 4 != 0) url_form += '=';
  return url_form;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return to_standard(base64url::encode(bytes)); }

std::string encode(std::string_view bytes) { return to_standard(base64url::encode(bytes)); }

Result<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return err("Base64 text must be padded to a multiple of four characters.");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string url_form(text.substr(0, text.size() - padding));
  for (char& c : url_form) {
    // The URL-safe letters are foreign here; they become characters the
    // URL-safe decoder refuses.
    if (c == '-' || c == '_') c = '*';
    else if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto bytes = base64url::decode(url_form);
  if (!bytes) return err("Base64 text is not in the standard padded form.");
  return bytes;
}

}  // namespace vyr::base64
