#include "vyr/copies/cloud_settings.hpp"

#include "vyr/common/text.hpp"

#ifndef VYR_S3_EXAMPLE_HOST
#error "VYR_S3_EXAMPLE_HOST is a build setting"
#endif

namespace vyr::copies {
namespace {

bool bucket_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string_view example_s3_endpoint() { return VYR_S3_EXAMPLE_HOST; }

Result<S3Settings, std::string> normalize_s3_config(std::string_view endpoint, std::string_view region,
                                                    std::string_view bucket, std::string_view prefix) {
  S3Settings out;
  out.endpoint = text::trim(endpoint);
  constexpr std::string_view kTls = "https://";
  while (out.endpoint.compare(0, kTls.size(), kTls) == 0) out.endpoint.erase(0, kTls.size());
  if (out.endpoint.empty() || out.endpoint.compare(0, 7, "http://") == 0 ||
      text::split_white_space(out.endpoint).size() != 1 || out.endpoint.find('/') != std::string::npos) {
    return err("Use a TLS S3 endpoint such as " + std::string(example_s3_endpoint()) + ".");
  }
  out.region = text::trim(region);
  out.bucket = text::trim(bucket);
  bool bucket_ok = text::length_within(out.bucket, 3, 63);
  for (char c : out.bucket) bucket_ok = bucket_ok && bucket_character(c);
  if (!bucket_ok) return err("The S3 bucket name is not valid.");

  std::string p = text::trim(prefix);
  const std::size_t first = p.find_first_not_of('/');
  p = first == std::string::npos ? std::string() : p.substr(first, p.find_last_not_of('/') - first + 1);
  // A piece blank once trimmed ("/ /") is as empty as no piece at all.
  bool prefix_ok = !text::trim(p).empty();
  for (std::size_t start = 0; prefix_ok && start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view piece = std::string_view(p).substr(start, end - start);
    prefix_ok = !piece.empty() && piece != "." && piece != "..";
    start = end + 1;
  }
  if (!prefix_ok) return err("The S3 prefix is not valid.");
  out.prefix = p + "/";
  return out;
}

}  // namespace vyr::copies
