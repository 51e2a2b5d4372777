#pragma once
// Host parsing of the URL Standard (domains through UTS #46, IPv4, IPv6 and
// opaque hosts), used by url.cpp.
#include <optional>
#include <string>
#include <string_view>

namespace vyr::url::detail {

// The serialised host, or none on failure. `opaque` is true for the hosts of
// non-special schemes.
std::optional<std::string> parse_url_host(std::string_view input, bool opaque);

// The userinfo percent-encode set applied to UTF-8 bytes.
std::string percent_encode_userinfo(std::string_view bytes);

}  // namespace vyr::url::detail
