#include "vyr/state/readiness.hpp"

#include <unistd.h>

#include <chrono>
#include <functional>

#include "vyr/platform/folders.hpp"
#include "vyr/state/evidence.hpp"
#include "vyr/test_support/files.hpp"
#include "vyr/test_support/scoped_env.hpp"
#include "vyr/common/json.hpp"
#include "vyr/state/state_directory.hpp"

namespace vyr::state {
namespace {

using namespace std::chrono_literals;
using vyr::test_support::TempDir;
using vyr::test_support::write_file;
using vyr::json::Json;

constexpr const char* kVersion = "0.4.12-beta.1";

vyr::time::TimePoint at(const char* text) { return vyr::time::to_time_point(*vyr::time::parse_rfc3339(text)); }

Json record_json() {
  Json j = Json::object();
  j["schema"] = "vyr.target-readiness.v1";
  j["version"] = kVersion;
  j["successfulAt"] = "2026-01-02T03:04:05Z";
  j["status"] = "ready";
  j["ciphertextObjectsReceived"] = 3;
  j["protectedRecoveryPoints"] = 1;
  j["emptyRecoveryPoints"] = 0;
  j["deferredRecoveryPoints"] = 0;
  j["rejectedCiphertextObjects"] = 0;
  j["rejectedRecoveryPoints"] = 0;
  j["processId"] = 4242;
  j["processNonce"] = "0123456789abcdef0123456789abcdef";
  return j;
}

TargetReadiness record() { return *readiness::parse(vyr::json::to_file_form(record_json())); }

TEST(ReadinessFreshness, Table) {
  const auto now = at("2026-01-02T03:04:05Z");
  const auto lower = at("2026-01-02T03:00:00Z");
  struct Case {
    const char* name;
    const char* successful_at;
    const char* status;
    std::uint64_t rejected_points;
    const char* version;
    bool fresh;
  };
  const Case cases[] = {
      {"written now", "2026-01-02T03:04:05Z", "ready", 0, kVersion, true},
      {"age 90 s", "2026-01-02T03:02:35Z", "ready", 0, kVersion, true},
      {"age 90.9 s, fraction dropped", "2026-01-02T03:02:34.1Z", "ready", 0, kVersion, true},
      {"age 91 s", "2026-01-02T03:02:34Z", "ready", 0, kVersion, false},
      {"4 s in the future", "2026-01-02T03:04:09Z", "ready", 0, kVersion, true},
      {"5 s in the future", "2026-01-02T03:04:10Z", "ready", 0, kVersion, true},
      {"5.1 s in the future", "2026-01-02T03:04:10.1Z", "ready", 0, kVersion, false},
      {"6 s in the future", "2026-01-02T03:04:11Z", "ready", 0, kVersion, false},
      {"+00:00 equals Z", "2026-01-02T03:04:05+00:00", "ready", 0, kVersion, true},
      {"+02:00 is two hours earlier", "2026-01-02T05:04:05+02:00", "ready", 0, kVersion, true},
      {"03:04:05+02:00 is long ago", "2026-01-02T03:04:05+02:00", "ready", 0, kVersion, false},
      {"status attention", "2026-01-02T03:04:05Z", "attention", 1, kVersion, false},
      {"ready with a rejected point (invalid)", "2026-01-02T03:04:05Z", "ready", 1, kVersion,
       false},
      {"other version", "2026-01-02T03:04:05Z", "ready", 0, "0.4.12-beta.2", false},
      {"version with trailing space", "2026-01-02T03:04:05Z", "ready", 0, "0.4.12-beta.1 ",
       false},
      {"not a time", "yesterday", "ready", 0, kVersion, false},
  };
  for (const Case& c : cases) {
    TargetReadiness r = record();
    r.successful_at = c.successful_at;
    r.status = c.status;
    r.rejected_recovery_points = c.rejected_points;
    r.version = c.version;
    EXPECT_EQ(r.is_fresh_for(kVersion, lower, now, 90), c.fresh) << c.name;
  }
}

TEST(ReadinessFreshness, LowerBoundAndProcess) {
  const auto now = at("2026-01-02T03:04:05Z");
  TargetReadiness r = record();
  r.successful_at = "2026-01-02T03:04:00Z";
  EXPECT_TRUE(r.is_fresh_for(kVersion, at("2026-01-02T03:04:00Z"), now, 90));
  EXPECT_FALSE(r.is_fresh_for(kVersion, at("2026-01-02T03:04:01Z"), now, 90));
  // Another process's record is not fresh for this one, but fresh as such.
  EXPECT_TRUE(r.is_fresh_for_process(kVersion, 4242u, at("2026-01-01T00:00:00Z"), now, 90));
  EXPECT_FALSE(r.is_fresh_for_process(kVersion, 4243u, at("2026-01-01T00:00:00Z"), now, 90));
  EXPECT_TRUE(r.is_fresh_for_process(kVersion, std::nullopt, at("2026-01-01T00:00:00Z"), now, 90));
  // Times centuries apart are compared without overflow.
  r.successful_at = "1700-01-01T00:00:00Z";
  EXPECT_FALSE(r.is_fresh_for(kVersion, at("1690-01-01T00:00:00Z"), at("2250-01-01T00:00:00Z"), 90));
  r.successful_at = "2250-01-01T00:00:00Z";
  EXPECT_FALSE(r.is_fresh_for(kVersion, at("1690-01-01T00:00:00Z"), at("1700-01-01T00:00:00Z"), 90));
}

TEST(ReadinessValidate, Rules) {
  struct Case {
    const char* name;
    void (*change)(TargetReadiness&);
    bool valid;
  };
  const Case cases[] = {
      {"as written", [](TargetReadiness&) {}, true},
      {"other schema", [](TargetReadiness& r) { r.schema = "vyr.target-readiness.v2"; }, false},
      {"attention without a problem", [](TargetReadiness& r) { r.status = "attention"; }, false},
      {"attention with a deferred point",
       [](TargetReadiness& r) {
         r.status = "attention";
         r.deferred_recovery_points = 1;
       },
       true},
      {"ready with a rejected object", [](TargetReadiness& r) { r.rejected_ciphertext_objects = 1; },
       false},
      {"64-byte version", [](TargetReadiness& r) { r.version = std::string(64, '1'); }, true},
      {"65-byte version", [](TargetReadiness& r) { r.version = std::string(65, '1'); }, false},
      {"empty version", [](TargetReadiness& r) { r.version = ""; }, false},
      {"version with +", [](TargetReadiness& r) { r.version = "1.0+build.7"; }, true},
      {"version with /", [](TargetReadiness& r) { r.version = "1.0/7"; }, false},
      {"process id 0", [](TargetReadiness& r) { r.process_id = 0; }, false},
      {"uppercase nonce", [](TargetReadiness& r) { r.process_nonce = std::string(32, 'F'); }, true},
      {"31-digit nonce", [](TargetReadiness& r) { r.process_nonce = std::string(31, 'a'); }, false},
      {"33-digit nonce", [](TargetReadiness& r) { r.process_nonce = std::string(33, 'a'); }, false},
      {"nonce with g",
       [](TargetReadiness& r) { r.process_nonce = std::string(31, 'a') + "g"; }, false},
      {"time with fraction and offset",
       [](TargetReadiness& r) { r.successful_at = "2026-01-02T03:04:05.25-07:00"; }, true},
      {"time without zone", [](TargetReadiness& r) { r.successful_at = "2026-01-02T03:04:05"; },
       false},
  };
  for (const Case& c : cases) {
    TargetReadiness r = record();
    c.change(r);
    auto v = r.validate();
    EXPECT_EQ(v.ok(), c.valid) << c.name;
    if (!v.ok()) {
      EXPECT_EQ(v.error().message(), "VYR target readiness evidence is invalid") << c.name;
    }
  }
}

TEST(ReadinessParse, MembersAndTypes) {
  const std::string malformed = "VYR target readiness evidence is malformed";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  auto with = [](const char* key, Json value) {
    Json j = record_json();
    j[key] = std::move(value);
    return vyr::json::to_compact(j);
  };
  auto without = [](const char* key) {
    Json j = record_json();
    j.erase(key);
    return vyr::json::to_compact(j);
  };
  std::string dup = vyr::json::to_compact(record_json());
  dup.insert(1, "\"processId\":1,");
  const Case cases[] = {
      {"extra member ignored", with("note", "hello"), ""},
      {"missing nonce", without("processNonce"), malformed},
      {"process id 2^32", with("processId", 4294967296ull), malformed},
      {"process id max", with("processId", 4294967295ull), ""},
      {"negative count", with("emptyRecoveryPoints", -1), malformed},
      {"fractional count", with("emptyRecoveryPoints", 1.5), malformed},
      {"count as text", with("emptyRecoveryPoints", "1"), malformed},
      {"count 2^64-1", with("ciphertextObjectsReceived", 18446744073709551615ull), ""},
      {"status null", with("status", nullptr), malformed},
      {"repeated member", dup, malformed},
      {"array", "[]", malformed},
      {"trailing bytes", vyr::json::to_compact(record_json()) + "x", malformed},
      {"process id 0 (invalid)", with("processId", 0), "VYR target readiness evidence is invalid"},
      {"wrong schema", with("schema", "vyr.target-config.v1"),
       "VYR target readiness evidence is invalid"},
  };
  for (const Case& c : cases) {
    auto r = readiness::parse(c.text);
    EXPECT_EQ(r.ok(), c.error.empty()) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(ReadinessLoad, BoundedReaderRefusals) {
  TempDir dir;
  const std::string good = vyr::json::to_file_form(record_json()) + "\n";
  const std::string unsafe = "VYR target readiness evidence is unsafe";

  write_file(dir / "ok.json", good, 0600);
  auto ok = readiness::load(dir / "ok.json");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->process_id, 4242u);
  EXPECT_EQ(ok->successful_at, "2026-01-02T03:04:05Z");

  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;
    std::string error;
  };
  const Case cases[] = {
      {"missing", [&] { return dir / "missing.json"; }, "VYR target storage operation failed"},
      {"symbolic link to a valid record",
       [&] {
         std::filesystem::create_symlink(dir / "ok.json", dir / "link.json");
         return dir / "link.json";
       },
       unsafe},
      {"mode 0644", [&] { write_file(dir / "a.json", good, 0644); return dir / "a.json"; }, unsafe},
      {"mode 0640", [&] { write_file(dir / "b.json", good, 0640); return dir / "b.json"; }, unsafe},
      {"mode 0610", [&] { write_file(dir / "c.json", good, 0610); return dir / "c.json"; }, unsafe},
      {"mode 0601", [&] { write_file(dir / "d.json", good, 0601); return dir / "d.json"; }, unsafe},
      {"16,385 bytes",
       [&] {
         // A valid record padded with spaces: refused by size alone.
         write_file(dir / "big.json", good + std::string(16385 - good.size(), ' '), 0600);
         return dir / "big.json";
       },
       unsafe},
      {"a folder",
       [&] {
         std::filesystem::create_directory(dir / "folder.json");
         ::chmod((dir / "folder.json").c_str(), 0700);
         return dir / "folder.json";
       },
       unsafe},
      {"a fifo",
       [&] {
         ::mkfifo((dir / "fifo.json").c_str(), 0600);
         return dir / "fifo.json";
       },
       unsafe},
      {"not JSON", [&] { write_file(dir / "e.json", "ready", 0600); return dir / "e.json"; },
       "VYR target readiness evidence is malformed"},
      {"wrong schema",
       [&] {
         Json j = record_json();
         j["schema"] = "vyr.target-readiness.v0";
         write_file(dir / "f.json", vyr::json::to_file_form(j), 0600);
         return dir / "f.json";
       },
       "VYR target readiness evidence is invalid"},
  };
  for (const Case& c : cases) {
    auto r = readiness::load(c.make());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  // 16,384 bytes exactly is still read.
  write_file(dir / "edge.json", good + std::string(16384 - good.size(), ' '), 0600);
  EXPECT_TRUE(readiness::load(dir / "edge.json").ok());
}

TEST(ReadinessPath, StateFilesLieInThePlatformDataFolder) {
  vyr::test_support::ScopedEnv env;
  env.set("HOME", "/home/someone");
  const auto data = vyr::platform::user_data_directory();
  ASSERT_TRUE(data.has_value());
  const auto folder = *data / std::string(config::receiver_identifier());
  auto readiness_path = readiness::default_path();
  ASSERT_TRUE(readiness_path.ok());
  EXPECT_EQ(*readiness_path, folder / "readiness.json");
  auto evidence_path = evidence::default_path();
  ASSERT_TRUE(evidence_path.ok());
  EXPECT_EQ(*evidence_path, folder / "verification-evidence.json");
}

}  // namespace
}  // namespace vyr::state
