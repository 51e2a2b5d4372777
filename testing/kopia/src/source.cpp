#include "source.hpp"

#include <cstdio>

#include "output.hpp"
#include "util.hpp"

namespace kopia_fake {

std::string SourceInfo::text() const {
  if (host.empty() && user.empty() && path.empty()) return "(global)";
  if (path.empty()) return user + "@" + host;
  return user + "@" + host + ":" + path;
}

SourceInfo parse_source_info(const std::string& text, const std::string& host, const std::string& user,
                             const std::string& context) {
  if (text == "(global)") return {};
  const std::size_t at = text.find('@');
  const std::size_t colon = text.find(':');
  const bool has_at = at != std::string::npos, has_colon = colon != std::string::npos;
  if (has_at && has_colon && at > 0 && colon > 0 && at < colon) {
    return {text.substr(at + 1, colon - at - 1), text.substr(0, at), text.substr(colon + 1)};
  }
  if (has_at && !has_colon) {
    if (at + 1 < text.size()) return {text.substr(at + 1), text.substr(0, at), ""};
    fail_message(context + "invalid hostname in " + go_quote(text));
  }
  return {host, user, source_path(text)};
}

std::string go_quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace kopia_fake
