#pragma once
// Shared by the offsite-copy tests: a request as the page sends it, and the
// check of what the engine was given for one configuration.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/copies/cloud_replica.hpp"

namespace vyr::copies::testing {

inline constexpr const char* kHost = "s3.example.test";

inline CloudReplicaRequest request(std::string secret = "secret-key", std::optional<std::string> token = std::nullopt,
                                   std::string access = "AKIA", std::string region = "",
                                   std::string bucket = "bucket", std::string prefix = "vyr",
                                   std::string endpoint = kHost) {
  return CloudReplicaRequest{std::move(endpoint), std::move(region), std::move(bucket), std::move(prefix),
                             std::move(access),   std::move(secret), std::move(token)};
}

// Every engine run saw the key pair, no passphrase and no session token.
inline void expect_key_pair_only(const std::vector<json::Json>& calls, const std::string& access,
                                 const std::string& secret) {
  EXPECT_FALSE(calls.empty());
  for (const auto& call : calls) {
    const auto& env = call.at("env");
    EXPECT_FALSE(env.contains("KOPIA_PASSWORD"));
    EXPECT_FALSE(env.contains("AWS_SESSION_TOKEN"));
    EXPECT_EQ(env.value("AWS_ACCESS_KEY_ID", ""), access);
    EXPECT_EQ(env.value("AWS_SECRET_ACCESS_KEY", ""), secret);
  }
}

}  // namespace vyr::copies::testing
