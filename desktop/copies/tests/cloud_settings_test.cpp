// The S3 settings: each rule and the order in which the refusals come.
#include <gtest/gtest.h>

#include "vyr/copies/cloud_settings.hpp"

namespace vyr::copies {
namespace {

constexpr const char* kEndpoint = "Use a TLS S3 endpoint such as s3.amazonaws.com.";
constexpr const char* kBucket = "The S3 bucket name is not valid.";
constexpr const char* kPrefix = "The S3 prefix is not valid.";

// Each row gives either the normalized fields or the first refusal, in the order endpoint, bucket,
// prefix. A row with several bad fields fixes that order: an empty endpoint wins over the bucket
// "a_b", and that bucket over an empty prefix.
TEST(NormalizeS3Config, AcceptsAndRefusesInOrder) {
  struct Case {
    std::string endpoint, region, bucket, prefix;
    std::string answer;  // the sentence, or "endpoint|region|bucket|prefix"
  };
  const std::string b63(63, 'b');
  const std::vector<Case> cases = {
      {"https://https://s3.example.net", " eu-west-1 ", "Bucket-1.x", " /team/laptop/ ",
       "s3.example.net|eu-west-1|Bucket-1.x|team/laptop/"},
      {"  minio.local:9000\t", "", "abc", "one", "minio.local:9000||abc|one/"},
      {"s3.example.net", "\u2003", b63, "a b/ç", "s3.example.net||" + b63 + "|a b/ç/"},
      {"HTTPS://s3.example.net", "", "abc", "p", kEndpoint},
      {"https://", "", "abc", "p", kEndpoint},
      {"http://s3.example.net", "", "abc", "p", kEndpoint},
      {"s3 .example.net", "", "abc", "p", kEndpoint},
      {"s3.example.net/path", "", "abc", "p", kEndpoint},
      {"s3.example.net\u00a0x", "", "abc", "p", kEndpoint},
      {"", "", "a_b", "", kEndpoint},  // the endpoint comes first
      {"s3.example.net", "", "ab", "p", kBucket},
      {"s3.example.net", "", std::string(64, 'b'), "p", kBucket},
      {"s3.example.net", "", "a_b", "", kBucket},
      {"s3.example.net", "", "bücket", "p", kBucket},
      {"s3.example.net", "", "abc", "", kPrefix},
      {"s3.example.net", "", "abc", " / ", kPrefix},
      {"s3.example.net", "", "abc", "/ /", kPrefix},
      {"s3.example.net", "", "abc", "a//b", kPrefix},
      {"s3.example.net", "", "abc", "a/../b", kPrefix},
      {"s3.example.net", "", "abc", "./a", kPrefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket + " " + c.prefix);
    auto got = normalize_s3_config(c.endpoint, c.region, c.bucket, c.prefix);
    // Success and refusal are brought into one string, so a row that gets the wrong kind of answer
    // fails the same comparison and shows what came instead.
    const std::string seen =
        got ? got->endpoint + "|" + got->region + "|" + got->bucket + "|" + got->prefix : got.error();
    EXPECT_EQ(seen, c.answer);
  }
}

}  // namespace
}  // namespace vyr::copies
