#include "vyr/common/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace vyr::text {
namespace {

// One step of UTF-8 decoding: a well-formed sequence, or the maximal subpart
// of an ill-formed one (at least one byte), which becomes one U+FFFD.
struct Unit {
  char32_t code_point;  // meaningful only when valid
  std::size_t length;
  bool valid;
};

Unit next_unit(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences (Unicode Table 3-7): the second byte's range
  // depends on the lead; later bytes are always 80..BF.
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlongs
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;  // no overlongs
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 1, false};  // 80..C1, F5..FF never start a sequence
  }

  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, k, false};
    const std::uint8_t b = byte(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Go's printable runes: letters, marks, numbers, punctuation, symbols and
// the ASCII space; no other space, no control or format character.
bool go_printable(char32_t c) {
  if (c < 0x100) return (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  const auto type = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  switch (type) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION: case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

void append_escape(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += buf;
}

}  // namespace

std::size_t invalid_utf8_offset(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Unit u = next_unit(bytes, i);
    if (!u.valid) return i;
    i += u.length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
  return invalid_utf8_offset(bytes) == std::string_view::npos;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Unit u = next_unit(bytes, i);
    if (u.valid) {
      out.append(bytes.substr(i, u.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += u.length;
  }
  return out;
}

// Invalid input does not break these: an ill-formed subpart counts as one
// non-space character, as it would after utf8_lossy.
std::string trim(std::string_view utf8) {
  std::size_t begin = utf8.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const Unit u = next_unit(utf8, i);
    if (!(u.valid && is_white_space(u.code_point))) {
      if (begin == utf8.size()) begin = i;
      end = i + u.length;
    }
    i += u.length;
  }
  if (begin >= end) return {};
  return std::string(utf8.substr(begin, end - begin));
}

std::vector<std::string_view> split_white_space(std::string_view utf8) {
  std::vector<std::string_view> fields;
  std::size_t begin = std::string_view::npos;
  for (std::size_t i = 0; i < utf8.size();) {
    const Unit u = next_unit(utf8, i);
    const bool space = u.valid && is_white_space(u.code_point);
    if (space && begin != std::string_view::npos) {
      fields.push_back(utf8.substr(begin, i - begin));
      begin = std::string_view::npos;
    } else if (!space && begin == std::string_view::npos) {
      begin = i;
    }
    i += u.length;
  }
  if (begin != std::string_view::npos) fields.push_back(utf8.substr(begin));
  return fields;
}

std::string lower_case(std::string_view utf8) {
  const std::string input = utf8_lossy(utf8);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return input;
  // Lower-casing can grow a text (U+0130 takes 2 bytes and gives 3): ask
  // for the length first when the first guess is short.
  std::string out(input.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                                           static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return input;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return input;
}

std::size_t code_point_length(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) i += next_unit(utf8, i).length;
  return n;
}

std::string first_code_points(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < n && i < utf8.size(); ++taken) {
    i += next_unit(utf8, i).length;
  }
  return std::string(utf8.substr(0, i));
}

std::string first_bytes_whole(std::string_view utf8, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t length = next_unit(utf8, i).length;
    if (i + length > max_bytes) break;
    i += length;
  }
  return std::string(utf8.substr(0, i));
}

std::string go_quoted(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const Unit u = next_unit(bytes, i);
    if (!u.valid) {
      // Go decodes an ill-formed sequence one byte at a time.
      append_escape(out, "\\x", static_cast<std::uint8_t>(bytes[i]), 2);
      ++i;
      continue;
    }
    const char32_t c = u.code_point;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (go_printable(c)) {
      out.append(bytes.substr(i, u.length));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_escape(out, "\\x", c, 2);
          } else if (c < 0x10000) {
            append_escape(out, "\\u", c, 4);
          } else {
            append_escape(out, "\\U", c, 8);
          }
      }
    }
    i += u.length;
  }
  return out;
}

}  // namespace vyr::text
