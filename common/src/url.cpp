// The basic URL parser of the URL Standard, without a base URL and without
// state override, reduced to the parts whose outcome can fail or that the
// release and origin checks read. Path, query and fragment text never make
// parsing fail; the path is kept in its serialised form, of the query and the
// fragment only their presence.
#include "vyr/common/url.hpp"

#include <array>
#include <vector>

#include "url_host.hpp"

namespace vyr::url {
namespace {

struct Special {
  std::string_view scheme;
  std::string_view default_port;
};
constexpr std::array<Special, 6> kSpecial{{
    {"ftp", "21"}, {"file", ""}, {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"},
}};

const Special* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// wherever they are.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

void mark_query_and_fragment(std::string_view rest, UrlParts& url) {
  const std::size_t hash = rest.find('#');
  const std::size_t question = rest.find('?');
  url.has_fragment = hash != std::string_view::npos;
  url.has_query = question != std::string_view::npos && (hash == std::string_view::npos || question < hash);
}

// Host and port of an authority (the text after any "@"). Answers false on
// failure.
bool parse_host_and_port(std::string_view hostport, const Special* special, UrlParts& url) {
  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') inside_brackets = true;
    if (hostport[i] == ']') inside_brackets = false;
    if (hostport[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = hostport.substr(0, colon);
  if (colon != std::string_view::npos && host_text.empty()) return false;
  if (colon == std::string_view::npos && special && host_text.empty()) return false;
  auto host = detail::parse_url_host(host_text, special == nullptr);
  if (!host) return false;
  url.host = std::move(*host);
  if (colon == std::string_view::npos) return true;

  std::string_view port = hostport.substr(colon + 1);
  if (port.empty()) return true;
  unsigned long value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  std::string text = std::to_string(value);
  if (!(special && text == special->default_port)) url.port = std::move(text);
  return true;
}

void percent_encode_byte(unsigned char c, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?',
// '`', '{', '}' and every byte above 0x7E ('#' and '?' cannot occur here).
bool in_path_set(unsigned char c) {
  return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}

bool equals_ascii_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] | 0x20) : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool single_dot(std::string_view s) { return s == "." || equals_ascii_lower(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || equals_ascii_lower(s, ".%2e") || equals_ascii_lower(s, "%2e.") ||
         equals_ascii_lower(s, "%2e%2e");
}

// The path state over `rest` (the text after the authority, or after the
// scheme when there is none), up to the query or fragment. `leading` tells
// whether `rest` still holds the slash that starts the path.
std::string serialise_path(std::string_view rest, bool special) {
  const std::size_t end = rest.find_first_of("?#");
  std::string_view text = rest.substr(0, end);
  if (special && !text.empty() && (text[0] == '/' || text[0] == '\\')) text.remove_prefix(1);
  else if (!special && !text.empty() && text[0] == '/') text.remove_prefix(1);
  else if (!special && text.empty()) return {};

  std::vector<std::string> segments;
  for (;;) {
    const std::size_t cut = text.find_first_of(special ? "/\\" : "/");
    std::string_view raw = text.substr(0, cut);
    const bool last = cut == std::string_view::npos;
    if (double_dot(raw)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(raw)) {
      if (last) segments.emplace_back();
    } else {
      std::string segment;
      for (char c : raw) {
        if (in_path_set(static_cast<unsigned char>(c))) {
          percent_encode_byte(static_cast<unsigned char>(c), segment);
        } else {
          segment.push_back(c);
        }
      }
      segments.push_back(std::move(segment));
    }
    if (last) break;
    text.remove_prefix(cut + 1);
  }
  std::string out;
  for (const auto& segment : segments) out.append("/").append(segment);
  return out;
}

// An opaque path ("mailto:x"): C0 controls and bytes above 0x7E encoded.
std::string serialise_opaque_path(std::string_view rest) {
  std::string out;
  for (char c : rest.substr(0, rest.find_first_of("?#"))) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) {
      percent_encode_byte(b, out);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

std::optional<UrlParts> parse_absolute_url(std::string_view raw) {
  const std::string input = preprocess(raw);
  std::string_view in = input;

  // Scheme: an ASCII letter, then letters, digits, "+", "-", "."; then ":".
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i == in.size() || in[i] != ':') return std::nullopt;
  UrlParts url;
  url.scheme.reserve(i);
  for (char c : in.substr(0, i)) url.scheme.push_back(is_alpha(c) ? static_cast<char>(c | 0x20) : c);
  in.remove_prefix(i + 1);
  const Special* special = special_scheme(url.scheme);

  if (url.scheme == "file") {
    // file: an optional host after two slashes (either kind), no credentials
    // or port; "localhost" means no host.
    if (in.size() >= 2 && (in[0] == '/' || in[0] == '\\') && (in[1] == '/' || in[1] == '\\')) {
      std::string_view rest = in.substr(2);
      const std::size_t end = rest.find_first_of("/\\?#");
      std::string_view buffer = rest.substr(0, end);
      if (!is_windows_drive_letter(buffer) && !buffer.empty()) {
        auto host = detail::parse_url_host(buffer, false);
        if (!host) return std::nullopt;
        url.host = *host == "localhost" ? std::string() : std::move(*host);
        in = rest.substr(buffer.size());
      } else {
        in = rest;
      }
    }
    // Drive letters keep their own rules, which nothing here needs: the
    // path is read as in other special schemes.
    url.path = serialise_path(in, true);
    mark_query_and_fragment(in, url);
    return url;
  }

  bool has_authority = false;
  if (special) {
    // Any run of "/" and "\" leads to the authority.
    while (!in.empty() && (in[0] == '/' || in[0] == '\\')) in.remove_prefix(1);
    has_authority = true;
  } else if (in.size() >= 2 && in[0] == '/' && in[1] == '/') {
    in.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    const std::size_t end = in.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = in.substr(0, end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      url.username = detail::percent_encode_userinfo(userinfo.substr(0, colon));
      if (colon != std::string_view::npos) url.password = detail::percent_encode_userinfo(userinfo.substr(colon + 1));
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;  // credentials without a host
    }
    if (!parse_host_and_port(authority, special, url)) return std::nullopt;
    in = end == std::string_view::npos ? std::string_view() : in.substr(end);
    url.path = serialise_path(in, special);
  } else if (!in.empty() && in[0] == '/') {
    url.path = serialise_path(in, false);
  } else {
    url.path = serialise_opaque_path(in);
  }
  mark_query_and_fragment(in, url);
  return url;
}

}  // namespace vyr::url
