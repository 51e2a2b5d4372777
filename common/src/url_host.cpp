/*
 * Turns the host part of a URL into its serialised form and percent-encodes userinfo.
 * parse_url_host picks the path: a leading '[' goes to parse_ipv6, an opaque host is checked and
 * escaped byte by byte, and the rest runs through percent_decode, domain_to_ascii, the
 * forbidden-character check and, when the last label is numeric, parse_ipv4. That order matters,
 * since decoding and mapping can produce characters and digits that the later steps must see.
 * Parsing failures come back as an empty optional, and the functions share no mutable state.
 */
#include "url_host.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/uidna.h>

namespace vyr::url::detail {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the opaque-host set: a domain with '%' or a control such as 0x01 left after
// decoding is refused, while an opaque host keeps the '%' and escapes the control.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in one pass, so decoded output is not decoded again: "%2541" becomes "%41". A '%' without
// two hex digits after it is copied unchanged; in a domain it is refused later, at the latest by
// is_forbidden_domain.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

// UTS #46 ToASCII with the URL Standard's options: CheckHyphens and
// VerifyDnsLength off, CheckBidi and CheckJoiners on, non-transitional,
// STD3 rules off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  struct IdnaClose {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaClose> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status) || !idna) return std::nullopt;
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;

  std::vector<char> out(domain.size() * 4 + 64);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the full length needed, so one retry at that size is enough. status
  // must be reset first, because ICU functions return at once when handed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length) + 1);
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports these length, hyphen and empty-label errors whatever the options, so they are
  // masked out here. A name such as "a..b" therefore passes, while other error bits still fail it.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  std::string result(out.data(), static_cast<std::size_t>(length));
  // Mapping can leave nothing, as for a host that is a lone soft hyphen (U+00AD).
  if (result.empty()) return std::nullopt;
  return result;
}

// IPv4 number: decimal, octal with a leading "0", hex with "0x". Values above
// 2^32 are clamped (they fail the range checks anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A bare "0" is not stripped, since the octal branch needs two
  // characters.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap stops a long digit string from wrapping around to a small valid number. 2^40 times
    // 16 still fits in 64 bits, and the cap exceeds the largest limit in parse_ipv4, 2^32.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Digits are enough even when they form no valid number: "08" fails as octal, yet the host must
  // go to parse_ipv4 and be refused there, not pass as a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others leave. "127.1" has two numbers, so the limit is
  // 2^24, and 1 + (127 << 24) is written as 127.0.0.1.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end give -1, so the look-ahead below needs no bounds checks; the unsigned cast
  // keeps byte 0xFF distinct from it.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto is_digit = [](int c) { return c >= '0' && c <= '9'; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // compress is the index just after the gap. The "::" itself counts as one zero piece, so it
    // cannot stand beside eight written pieces.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // These digits were read as hex but begin an IPv4 tail, so step back and read them again as
      // decimal. The tail fills two pieces and must start at index 6 or lower.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          // A digit after a leading 0 is refused, so "01" fails here although ipv4_number accepts
          // it as octal.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal bytes share a piece: 192.168 gives 192 * 0x100 + 168 = 0xc0a8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end and leaves zeros in the gap. For "::1", piece
    // is 2 and compress is 1, so one swap exchanges address[7] and address[1].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: compress the first longest run of two or more zero pieces.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // After an earlier piece its ':' is already in out, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kLowerHex[v & 0xf]);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string percent_encode_userinfo(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Bytes of a multi-byte UTF-8 character are escaped one by one. '%' is not in the set, so
    // escapes already present stay as they are.
    bool escape = c < 0x20 || c > 0x7e;
    switch (c) {
      case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/':
      case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^': case '|':
        escape = true;
        break;
      default:
        break;
    }
    if (escape) append_escape(out, c);
    else out.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<std::string> parse_url_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // An empty opaque host gives an empty string, not a failure, unlike an empty domain below.
  if (opaque) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host(c)) return std::nullopt;
      if (c < 0x20 || c > 0x7e) append_escape(out, c);
      else out.push_back(static_cast<char>(c));
    }
    return out;
  }
  if (input.empty()) return std::nullopt;
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  // Checked after decoding and mapping: "a%2Fb" has become "a/b" by now and is refused.
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace vyr::url::detail
