#pragma once
// A focused WHATWG URL parser: it decides, as the URL Standard's basic URL
// parser does without a base, whether a text is an absolute URL, and gives
// the parts the release and origin checks look at.
#include <optional>
#include <string>
#include <string_view>

namespace vyr::url {

struct UrlParts {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded as the standard serialises it
  std::string password;
  std::string host;      // serialised: lower-cased ASCII domain, dotted IPv4, "[...]" IPv6, or opaque
  std::string port;      // empty when absent or the scheme's default
  // As the standard serialises it (its `pathname`): "." and ".." segments
  // resolved, a backslash read as "/" in special schemes, bytes outside the path set
  // percent-encoded. Special schemes always have at least "/".
  std::string path;
  bool has_query = false;     // a bare "?" counts
  bool has_fragment = false;  // a bare "#" counts
};

// None when the standard's parser returns failure.
std::optional<UrlParts> parse_absolute_url(std::string_view input);

}  // namespace vyr::url
