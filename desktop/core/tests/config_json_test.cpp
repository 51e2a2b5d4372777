// The JSON forms of the configuration records, checked byte for byte against
// Python's json module building the same data in the documented key order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vyr/common/hex.hpp"
#include "vyr/common/process.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/engine.hpp"

namespace vyr::core {
namespace {

// Strings that stress the writer: non-ASCII, quotes, backslashes, every kind
// of control character, U+2028/2029 and the empty text.
const std::vector<std::string> kTexts = {
    "Ünïcødé ✓ 日本語 🎉 é",
    "quote \" and backslash \\ and slash / end",
    std::string("ctl \x01\x02\x1f\x7f tab\t nl\n cr\r bs\b ff\f nul-free"),
    "line sep \u2028 para \u2029 2026-03-01T10:00:00.5+00:00",
    "/Users/a/Docs",
    "",
};

// Python builds the same document from the raw texts, with the key order
// written out here independently of the code under test.
constexpr const char* kPython = R"PY(
import sys, json
s = [bytes.fromhex(a).decode('utf-8') for a in sys.argv[2:]]
def job(i, ended):
    return {"id": "job-%d" % i, "trigger": s[1], "status": "running", "startedAt": s[3],
            "endedAt": ended, "message": s[2]}
full = {
  "profileKind": s[0], "repositoryPath": s[4], "sources": [s[4], s[1]],
  "exclusions": [s[2], s[3], s[5]],
  "retention": {"preset": s[0], "keepLatest": 4294967295, "keepHourly": 0, "keepDaily": 1,
                "keepWeekly": 2, "keepMonthly": 3, "keepAnnual": 4},
  "secondaryRepositoryPath": None,
  "lastReplication": {"replicatedAt": s[3], "status": "completed", "message": s[1]},
  "cloudReplica": {"provider": "s3", "endpoint": s[0], "region": s[5], "bucket": s[1],
                   "prefix": s[2], "configuredAt": s[3],
                   "lastReplication": {"replicatedAt": s[5], "status": "failed", "message": s[0]}},
  "business": {"deviceId": s[2], "organizationName": None, "policyRevision": s[1]},
  "lastVerification": {"snapshotId": s[0], "snapshotIds": [], "verifiedAt": s[3],
                       "filesChecked": 18446744073709551615, "bytesChecked": 0, "errorCount": 7},
  "schedule": {"enabled": True, "intervalMinutes": 10080, "verifyAfterBackup": False, "nextRunAt": s[3]},
  "activity": [job(2, None), job(1, s[3])],
}
empty = {
  "profileKind": "setup", "repositoryPath": None, "sources": [],
  "exclusions": [".DS_Store", ".Spotlight-V100", ".Trashes", ".fseventsd"],
  "retention": {"preset": "balanced", "keepLatest": 10, "keepHourly": 24, "keepDaily": 14,
                "keepWeekly": 8, "keepMonthly": 12, "keepAnnual": 3},
  "secondaryRepositoryPath": None, "lastReplication": None, "cloudReplica": None,
  "business": {"deviceId": "", "organizationName": None, "policyRevision": "local-1"},
  "lastVerification": None,
  "schedule": {"enabled": False, "intervalMinutes": 60, "verifyAfterBackup": True, "nextRunAt": None},
  "activity": [],
}
d = full if sys.argv[1].startswith("full") else empty
part = sys.argv[1].split(":")[1:]
for key in part:
    d = d[key] if not key.isdigit() else d[int(key)]
mode = sys.argv[1].split(":")[0]
if mode.endswith("file"):
    out = json.dumps(d, indent=2, ensure_ascii=False)
elif mode.endswith("compact"):
    out = json.dumps(d, separators=(",", ":"), ensure_ascii=False)
else:
    out = json.dumps(d, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
sys.stdout.buffer.write(out.encode("utf-8"))
)PY";

// `what` is "<fixture><form>[:key[:key...]]", e.g. "fullfile" or "fullvalue:retention".
std::string python(const std::string& what) {
  process::Command c;
  c.program = "/usr/bin/python3";
  c.args = {"-c", kPython, what};
  for (const auto& t : kTexts) c.args.push_back(hex::encode(t));
  auto r = process::run_capture(c);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  EXPECT_TRUE(r->exit.success()) << r->err;
  return r->out;
}

AppConfig full_fixture() {
  const auto& s = kTexts;
  AppConfig c;
  c.profile_kind = s[0];
  c.repository_path = s[4];
  c.sources = {s[4], s[1]};
  c.exclusions = {s[2], s[3], s[5]};
  c.retention = RetentionPolicy{s[0], 4294967295u, 0, 1, 2, 3, 4};
  c.last_replication = ReplicationRecord{s[3], "completed", s[1]};
  c.cloud_replica = CloudReplicaConfig{"s3", s[0], s[5], s[1], s[2], s[3], ReplicationRecord{s[5], "failed", s[0]}};
  c.business = BusinessProfile{s[2], std::nullopt, s[1]};
  c.last_verification = VerificationRecord{s[0], {}, s[3], UINT64_MAX, 0, 7};
  c.schedule = ScheduleConfig{true, 10080, false, s[3]};
  c.activity = {JobRecord{"job-2", s[1], "running", s[3], std::nullopt, s[2]},
                JobRecord{"job-1", s[1], "running", s[3], s[3], s[2]}};
  return c;
}

TEST(ConfigJson, StateFileMatchesPythonByteForByte) {
  const AppConfig full = full_fixture();
  EXPECT_EQ(file_form(full), python("fullfile"));
  EXPECT_EQ(file_form(AppConfig::defaults()), python("emptyfile"));
  // What is written reads back as the same configuration.
  auto back = parse_config(file_form(full));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(ConfigJson, RecordFormsMatchPython) {
  const AppConfig c = full_fixture();
  EXPECT_EQ(compact_form(c.retention), python("fullcompact:retention"));
  EXPECT_EQ(compact_form(c.schedule), python("fullcompact:schedule"));
  EXPECT_EQ(compact_form(c.business), python("fullcompact:business"));
  EXPECT_EQ(compact_form(*c.last_verification), python("fullcompact:lastVerification"));
  EXPECT_EQ(compact_form(c.activity[1]), python("fullcompact:activity:1"));
  EXPECT_EQ(compact_form(*c.cloud_replica), python("fullcompact:cloudReplica"));
  EXPECT_EQ(compact_form(*c.last_replication), python("fullcompact:lastReplication"));
  EXPECT_EQ(file_form(c.activity[0]), python("fullfile:activity:0"));
  EXPECT_EQ(file_form(c.retention), python("fullfile:retention"));
  EXPECT_EQ(value_form(c.retention).dump(), python("fullvalue:retention"));
  EXPECT_EQ(value_form(c.schedule).dump(), python("fullvalue:schedule"));
  EXPECT_EQ(value_form(c.business).dump(), python("fullvalue:business"));
  EXPECT_EQ(value_form(*c.last_verification).dump(), python("fullvalue:lastVerification"));
}

TEST(ConfigJson, NewConfigurationFileForm) {
  const std::string text = file_form(AppConfig::defaults());
  EXPECT_EQ(text.substr(0, text.find('\n', 2) + 1), "{\n  \"profileKind\": \"setup\",\n");
  EXPECT_NE(text.find("\"sources\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"activity\": []"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The value form sorts the keys.
  EXPECT_EQ(value_form(RetentionPolicy::defaults()).dump(),
            R"({"keepAnnual":3,"keepDaily":14,"keepHourly":24,"keepLatest":10,"keepMonthly":12,"keepWeekly":8,"preset":"balanced"})");
}

TEST(ConfigJson, EngineStatusForms) {
  EXPECT_EQ(compact_form(EngineStatus{false, std::nullopt, "x"}), R"({"available":false,"version":null,"message":"x"})");
  EXPECT_EQ(value_form(EngineStatus{true, "0.23.1", "Backup engine ready"}).dump(),
            R"({"available":true,"message":"Backup engine ready","version":"0.23.1"})");
}

}  // namespace
}  // namespace vyr::core
