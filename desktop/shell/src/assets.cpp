/*
 * Answers the page's requests from the Brotli-compressed asset table in the configuration,
 * decompressing the entry on each request and adding its headers.
 */
#include "vyr/shell/assets.hpp"

#include <brotli/decode.h>


namespace vyr::shell {
namespace {

const AssetEntry* find_asset(const GeneratedConfig& config, std::string_view path) {
  for (std::size_t i = 0; i < config.asset_count; ++i) {
    if (config.assets[i].path != nullptr && path == config.assets[i].path) return &config.assets[i];
  }
  return nullptr;
}

}  // namespace

// For a recorded size of 100 the buffer holds 101 bytes, so streams of 99 and of 101 bytes both
// fail the comparison with size. A corrupt or cut-off stream gives nothing as well.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t length, std::size_t size) {
  // One spare byte tells a stream that would grow past its recorded size.
  std::string out(size + 1, '\0');
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(length, data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<ServedAsset> serve_asset(const GeneratedConfig& config, std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const AssetEntry* entry = find_asset(config, path);
  // An unknown path gets the start page instead of an error, and the answer then carries the start
  // page's own path and type.
  if (entry == nullptr) entry = find_asset(config, "/index.html");
  if (entry == nullptr) return std::nullopt;
  auto body = brotli_decode(entry->data, entry->size, entry->decoded_size);
  if (!body) return std::nullopt;
  ServedAsset served{entry->path, entry->mime, std::move(*body), {}};
  served.headers.emplace_back("Content-Type", served.mime);
  served.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // The comparison is exact, so a type with a charset added would go out without the policy.
  if (served.mime == "text/html") served.headers.emplace_back("Content-Security-Policy", config.content_security_policy);
  return served;
}

}  // namespace vyr::shell
