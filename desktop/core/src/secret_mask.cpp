#include "vyr/core/secret_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"

namespace vyr::core {
namespace {

constexpr const char* kHex = "0123456789abcdef";

// One code point of well-formed UTF-8 at the front of `s`, or nothing (the
// first byte is then taken alone).
struct Decoded {
  std::optional<char32_t> code_point;
  std::size_t length;
};

Decoded decode_front(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {std::nullopt, 1};
  }
  if (s.size() < n) return {std::nullopt, 1};
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {std::nullopt, 1};
  return {cp, n};
}

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// The texts a secret may come back as, before escaping: itself, as the
// engine keeps it (trimmed), and each of its lines when it has several.
std::vector<std::string> bare_forms(std::string_view secret) {
  std::vector<std::string> out = {std::string(secret), text::trim(secret)};
  if (secret.find_first_of("\r\n") != std::string_view::npos) {
    std::string_view rest = secret;
    while (!rest.empty()) {
      const std::size_t cut = rest.find('\n');
      std::string_view line = rest.substr(0, cut);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.emplace_back(line);
      out.push_back(text::trim(line));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return out;
}

}  // namespace

std::string json_escaped(std::string_view utf8, bool html_safe) {
  std::string out;
  std::string_view rest = utf8;
  while (!rest.empty()) {
    const auto b = static_cast<unsigned char>(rest[0]);
    if (b < 0x80) {
      rest.remove_prefix(1);
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (b < 0x20 || (html_safe && (b == '<' || b == '>' || b == '&'))) {
        out += "\\u00";
        append_hex(out, b, 2);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    const Decoded d = decode_front(rest);
    if (!d.code_point) {
      out += "\\ufffd";
    } else if (*d.code_point == 0x2028 || *d.code_point == 0x2029) {
      out += "\\u";
      append_hex(out, *d.code_point, 4);
    } else {
      out.append(rest.substr(0, d.length));
    }
    rest.remove_prefix(d.length);
  }
  return out;
}

std::string hide_secrets(std::string_view text, const std::vector<std::string_view>& secrets) {
  std::vector<std::string> forms;
  for (const auto secret : secrets) {
    if (secret.empty()) continue;
    for (auto& bare : bare_forms(secret)) {
      if (text::trim(bare).empty()) {
        wipe(bare);
        continue;
      }
      forms.push_back(json_escaped(bare, true));
      forms.push_back(json_escaped(bare, false));
      forms.push_back(text::go_quoted(bare));
      forms.push_back(std::move(bare));
    }
  }
  // Longest first, so that a form inside another does not leave the rest of
  // the longer one behind.
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& form : forms) {
    for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + kHiddenSecret.size())) {
      out.replace(at, form.size(), kHiddenSecret);
    }
  }
  for (auto& form : forms) wipe(form);
  return out;
}

}  // namespace vyr::core
