#pragma once
// Serving the embedded page: the Brotli table decoded on request, with its
// MIME type and the headers both hosts send.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/shell/generated_config.hpp"

namespace vyr::shell {

struct ServedAsset {
  std::string path;  // the key that answered
  std::string mime;
  std::string body;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
};

// The entry for `request_path` (query and fragment ignored); a path without
// an entry is answered with "/index.html". None only when the table has no
// page document or an entry does not decode to its recorded size.
std::optional<ServedAsset> serve_asset(const GeneratedConfig& config, std::string_view request_path);

// Decodes one Brotli stream that must come to exactly `size` bytes.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t length, std::size_t size);

}  // namespace vyr::shell
