// The retry rule and the canonical identifier predicates.
#include <gtest/gtest.h>

#include <vector>

#include "vyr/client/canonical.hpp"
#include "vyr/client/target_client.hpp"

namespace vyr::client {
namespace {

using std::chrono::milliseconds;

// Fails `failures` times, each failure tagged with its attempt number.
struct Flaky {
  int failures;
  int attempts = 0;
  TargetResult<int> operator()() {
    ++attempts;
    if (attempts <= failures) return err(TargetError::service("attempt " + std::to_string(attempts)));
    return attempts;
  }
};

TEST(RetryRequest, PausesDoubleAndTheFifthFailureIsReturned) {
  struct Row {
    int failures;
    std::vector<milliseconds> pauses;
    std::string outcome;
  };
  const Row rows[] = {
      {0, {}, "1"},
      {1, {milliseconds(250)}, "2"},
      {4, {milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000)}, "5"},
      {5,
       {milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000)},
       "VYR service request failed: attempt 5"},
      {9,
       {milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(2000)},
       "VYR service request failed: attempt 5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures);
    std::vector<milliseconds> slept;
    Flaky op{row.failures};
    auto result = retry_request(op, [&](milliseconds pause) { slept.push_back(pause); });
    EXPECT_EQ(result ? std::to_string(*result) : result.error().message(), row.outcome);
    EXPECT_EQ(slept, row.pauses);
    EXPECT_EQ(op.attempts, std::min(row.failures + 1, 5));
  }
}

TEST(Canonical, Identifiers) {
  const std::string hex64(64, 'a');
  EXPECT_TRUE(is_canonical_digest(hex64));
  EXPECT_TRUE(is_canonical_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_canonical_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_canonical_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_canonical_digest(std::string(65, 'a')));
  EXPECT_FALSE(is_canonical_digest(std::string(63, 'a') + "g"));

  EXPECT_TRUE(is_canonical_commit_id("cmt_" + std::string(26, 'x')));
  EXPECT_TRUE(is_canonical_commit_id("cmt_" + std::string(60, 'Z')));
  EXPECT_TRUE(is_canonical_commit_id("cmt_ab-CD_09" + std::string(20, 'q')));
  EXPECT_FALSE(is_canonical_commit_id("cmt_" + std::string(25, 'x')));
  EXPECT_FALSE(is_canonical_commit_id("cmt_" + std::string(61, 'x')));
  EXPECT_FALSE(is_canonical_commit_id("cmt_" + std::string(25, 'x') + "."));
  EXPECT_FALSE(is_canonical_commit_id("CMT_" + std::string(26, 'x')));
  EXPECT_FALSE(is_canonical_commit_id("cmt_" + std::string(25, 'x') + "\xc3\xa9"));

  EXPECT_TRUE(is_canonical_device_id("dev_" + std::string(20, 'a')));
  EXPECT_TRUE(is_canonical_device_id("dev_" + std::string(64, 'a')));
  EXPECT_FALSE(is_canonical_device_id("dev_" + std::string(19, 'a')));
  EXPECT_FALSE(is_canonical_device_id("dev_" + std::string(65, 'a')));
  EXPECT_FALSE(is_canonical_device_id("dev_" + std::string(19, 'a') + "/"));

  EXPECT_TRUE(is_canonical_inventory_id("inv_" + std::string(32, 'f')));
  EXPECT_FALSE(is_canonical_inventory_id("inv_" + std::string(32, 'F')));
  EXPECT_FALSE(is_canonical_inventory_id("inv_" + std::string(31, 'f')));
  EXPECT_FALSE(is_canonical_inventory_id("inv_" + std::string(33, 'f')));
  EXPECT_FALSE(is_canonical_inventory_id("ivn_" + std::string(32, 'f')));
}

TEST(MapAgent, EveryProtocolErrorIsTheOneSentence) {
  for (const relay::AgentError& e : {relay::kRandomnessUnavailable,
                                     relay::AgentError{relay::AgentError::Protocol, "VYR payload is invalid"}}) {
    const TargetError mapped = map_agent(e);
    EXPECT_EQ(mapped.kind(), TargetError::Kind::Protocol);
    EXPECT_EQ(mapped.message(), "VYR signed service response failed verification");
  }
}

}  // namespace
}  // namespace vyr::client
