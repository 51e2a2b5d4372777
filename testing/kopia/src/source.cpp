/*
 * Turns a source into the text used as a policy key, and command-line text back into a source. A
 * full user@host:path survives the round trip unchanged, while a plain path goes through
 * source_path first.
 */
#include "source.hpp"

#include "output.hpp"
#include "util.hpp"
#include "vyr/common/text.hpp"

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
  // Both positions are first matches, so further colons stay in the path. "u@box:/srv" has at = 1
  // and colon = 5, which gives host "box" and path "/srv".
  if (has_at && has_colon && at > 0 && colon > 0 && at < colon) {
    return {text.substr(at + 1, colon - at - 1), text.substr(0, at), text.substr(colon + 1)};
  }
  if (has_at && !has_colon) {
    if (at + 1 < text.size()) return {text.substr(at + 1), text.substr(0, at), ""};
    fail_message(context + "invalid hostname in " + go_quote(text));
  }
  return {host, user, source_path(text)};
}

std::string go_quote(const std::string& text) { return "\"" + vyr::text::go_quoted(text) + "\""; }

}  // namespace kopia_fake
