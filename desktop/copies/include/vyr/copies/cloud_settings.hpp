#pragma once
// The cloud replica's S3 settings as the user types them, made into the
// stored form or refused with one sentence.
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"

namespace vyr::copies {

struct S3Settings {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;  // ends with one "/"

  bool operator==(const S3Settings&) const = default;
};

// The public S3 host that the endpoint refusal names as an example (a build
// setting).
std::string_view example_s3_endpoint();

// Endpoint: trimmed, every leading "https://" removed; refused when empty,
// "http://", holding white space or a "/". Region: trimmed. Bucket: 3 to 63
// ASCII letters, digits, "-" or ".". Prefix: trimmed, outer "/" removed, no
// empty, "." or ".." piece, then one "/" added. The first refusal is answered.
Result<S3Settings, std::string> normalize_s3_config(std::string_view endpoint, std::string_view region,
                                                    std::string_view bucket, std::string_view prefix);

}  // namespace vyr::copies
