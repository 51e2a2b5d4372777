// ManagedPolicy::validate, the safe policy, and the compact writer against
// Python's json.
#include <gtest/gtest.h>

#include <functional>

#include "python_peer.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/managed_policy.hpp"

namespace vyr::relay {
namespace {

const time::TimePoint kNow = time::to_time_point(*time::parse_rfc3339("2026-03-01T12:00:00Z"));

std::string python(const std::vector<std::string>& args) {
  auto run = testing::run_python("remote-agent/tests/golden_records.py", args);
  EXPECT_EQ(run.code, 0) << run.err;
  return run.out;
}

TEST(SafeManagedPolicy, PassesAndMatchesPython) {
  const ManagedPolicy policy = safe_managed_policy("repo_4f2a", kNow);
  EXPECT_TRUE(policy.validate().ok());
  auto written = write_managed_policy(policy);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, python({"safe-policy", "repo_4f2a", std::to_string(time::unix_seconds(kNow))}));
}

TEST(SafeManagedPolicy, RevisionCountsWholeSeconds) {
  const ManagedPolicy policy = safe_managed_policy("r", kNow + std::chrono::milliseconds(1999));
  EXPECT_EQ(policy.revision, "policy-" + std::to_string(time::unix_seconds(kNow) + 1));
  EXPECT_EQ(policy.issued_at, "2026-03-01T12:00:01.999+00:00");
}

TEST(ManagedPolicyWriter, AllKeysInOrderMatchPython) {
  ManagedPolicy p;
  p.schema = "vyr.agent-managed-policy.v1";
  p.repository_id = "repo_4f2a";
  p.revision = "rev \xE2\x9C\x93 7";
  p.issued_at = "2026-03-01T12:00:00.125+00:00";
  p.automatic_backups_enabled = false;
  p.interval_minutes = 10080;
  p.exclusions = {"*.tmp", "Caches"};
  p.bandwidth_limit_kib_per_second = 0;
  p.allow_metered_network = true;
  EXPECT_EQ(*write_managed_policy(p), python({"policy"}));
  p.revision = "\xFF";
  EXPECT_FALSE(write_managed_policy(p).ok());
}

TEST(ManagedPolicyValidate, Rules) {
  struct Case {
    const char* name;
    std::function<void(ManagedPolicy&)> change;
    bool ok;
  };
  std::string three_byte_43;
  for (int i = 0; i < 43; ++i) three_byte_43 += "\xE2\x9C\x93";
  const std::vector<Case> cases = {
      {"schema", [](ManagedPolicy& p) { p.schema = "vyr.agent-managed-policy.v2"; }, false},
      {"interval 14", [](ManagedPolicy& p) { p.interval_minutes = 14; }, false},
      {"interval 15", [](ManagedPolicy& p) { p.interval_minutes = 15; }, true},
      {"interval 10080", [](ManagedPolicy& p) { p.interval_minutes = 10080; }, true},
      {"interval 10081", [](ManagedPolicy& p) { p.interval_minutes = 10081; }, false},
      {"interval 0", [](ManagedPolicy& p) { p.interval_minutes = 0; }, false},
      {"interval absent", [](ManagedPolicy& p) { p.interval_minutes.reset(); }, true},
      {"bandwidth 0", [](ManagedPolicy& p) { p.bandwidth_limit_kib_per_second = 0; }, true},
      {"bandwidth 1048576", [](ManagedPolicy& p) { p.bandwidth_limit_kib_per_second = 1048576; }, true},
      {"bandwidth 1048577", [](ManagedPolicy& p) { p.bandwidth_limit_kib_per_second = 1048577; }, false},
      {"bandwidth max u32", [](ManagedPolicy& p) { p.bandwidth_limit_kib_per_second = UINT32_MAX; }, false},
      {"64 exclusions", [](ManagedPolicy& p) { p.exclusions.assign(64, "x"); }, true},
      {"65 exclusions", [](ManagedPolicy& p) { p.exclusions.assign(65, "x"); }, false},
      {"no exclusions", [](ManagedPolicy& p) { p.exclusions.clear(); }, true},
      {"empty exclusion", [](ManagedPolicy& p) { p.exclusions = {""}; }, false},
      {"exclusion 128", [](ManagedPolicy& p) { p.exclusions = {std::string(128, 'e')}; }, true},
      {"exclusion 129", [](ManagedPolicy& p) { p.exclusions = {std::string(129, 'e')}; }, false},
      {"exclusion 43 x 3 bytes", [&](ManagedPolicy& p) { p.exclusions = {three_byte_43}; }, false},
      {"exclusion 42 x 3 bytes", [&](ManagedPolicy& p) { p.exclusions = {three_byte_43.substr(3)}; }, true},
      {"one star", [](ManagedPolicy& p) { p.exclusions = {"*.tmp"}; }, true},
      {"two stars", [](ManagedPolicy& p) { p.exclusions = {"*.t*"}; }, false},
      {"slash", [](ManagedPolicy& p) { p.exclusions = {"a/b"}; }, false},
      {"trailing slash", [](ManagedPolicy& p) { p.exclusions = {"Caches/"}; }, false},
      {"backslash", [](ManagedPolicy& p) { p.exclusions = {"a\\b"}; }, false},
      {"NUL", [](ManagedPolicy& p) { p.exclusions = {std::string("a\0b", 3)}; }, false},
      {"empty revision", [](ManagedPolicy& p) { p.revision = ""; }, false},
      {"revision 128", [](ManagedPolicy& p) { p.revision = std::string(128, 'r'); }, true},
      {"revision 129", [](ManagedPolicy& p) { p.revision = std::string(129, 'r'); }, false},
      {"empty repository", [](ManagedPolicy& p) { p.repository_id = ""; }, false},
      {"repository 129", [](ManagedPolicy& p) { p.repository_id = std::string(129, 'r'); }, false},
      {"other repository", [](ManagedPolicy& p) { p.repository_id = "repo_someone_else"; }, true},
      {"issued long ago", [](ManagedPolicy& p) { p.issued_at = "1990-01-01T00:00:00Z"; }, true},
      {"issued far ahead", [](ManagedPolicy& p) { p.issued_at = "2200-12-31T23:59:59+14:00"; }, true},
      {"issued not RFC 3339", [](ManagedPolicy& p) { p.issued_at = "2026-03-01T12:00:00"; }, false},
  };
  for (const Case& c : cases) {
    ManagedPolicy p = safe_managed_policy("repo_4f2a", kNow);
    c.change(p);
    auto checked = p.validate();
    EXPECT_EQ(checked.ok(), c.ok) << c.name;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), (AgentError{AgentError::Policy, "VYR managed policy is invalid"})) << c.name;
    }
  }
}

}  // namespace
}  // namespace vyr::relay
