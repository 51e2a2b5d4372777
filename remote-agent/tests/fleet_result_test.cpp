// FleetResult and RemoteDirectoryEntry: the readers' shape rules, the rules
// of FleetResult::validate, and the two writer forms against Python's json.
#include <gtest/gtest.h>

#include <functional>

#include "python_peer.hpp"
#include "vyr/common/json.hpp"
#include "vyr/relay/fleet_result.hpp"

namespace vyr::relay {
namespace {

using json::Json;

const std::string kRepo = "repo_4f2a";
const std::string kTarget = "dev_target_0001";

// The same values as golden_records.py's fleet_result().
FleetResult golden() {
  FleetResult r;
  r.schema = "vyr.fleet-result.v1";
  r.command_id = "cmd_Zm9vYmFyYmF6cXV4cXV1eA";
  r.repository_id = kRepo;
  r.agent_device_id = "dev_agent_0002";
  r.target_device_id = kTarget;
  r.completed_at = "2026-03-01T12:00:04.5+02:00";
  r.action = "list-directories";
  r.status = "completed";
  r.message = "Listed <b>3</b> folders\xE2\x80\x94" "done & \"quoted\"\n\x01";
  r.active_backup = false;
  r.current_version = "0.4.12-beta.1";
  r.update_available = false;
  r.autonomous_update_ready = true;
  r.permission_ready = true;
  r.configured_sources = {"/Users/ann/Documents", "/Applications/Zo\xC3\xAB"};
  r.directories = {{"/Users/ann", "ann", true}, {"/Users/ann/<script>", "<script>", false}};
  r.last_contact_at = "2026-03-01T10:00:00Z";
  r.last_error = "";
  return r;
}

std::string python(const std::vector<std::string>& args) {
  auto run = testing::run_python("remote-agent/tests/golden_records.py", args);
  EXPECT_EQ(run.code, 0) << run.err;
  return run.out;
}

TEST(FleetResultWriter, BothFormsMatchPython) {
  auto compact = write_fleet_result_compact(golden());
  auto indented = write_fleet_result_indented(golden());
  ASSERT_TRUE(compact.ok() && indented.ok());
  EXPECT_EQ(*compact, python({"fleet-result"}));
  EXPECT_EQ(*indented, python({"fleet-result-indented"}));

  const RemoteDirectoryEntry entry = golden().directories[1];
  EXPECT_EQ(*write_remote_directory_entry_compact(entry) + "\n" + *write_remote_directory_entry_indented(entry),
            python({"directory-entry"}));
}

TEST(FleetResultWriter, AgentTextIsCarriedUnchanged) {
  // Markup from the agent stays text: the reader hands back the same bytes.
  auto read = parse_fleet_result(*write_fleet_result_compact(golden()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, golden());
  EXPECT_EQ(read->directories[1].name, "<script>");
}

TEST(FleetResultWriter, RefusesTextThatIsNotUtf8) {
  FleetResult r = golden();
  r.last_error = "disk \xC0\xAF";
  EXPECT_FALSE(write_fleet_result_compact(r).ok());
  EXPECT_FALSE(write_fleet_result_indented(r).ok());
}

Json golden_json() { return *fleet_result_json(golden()); }

TEST(FleetResultReader, OptionalKeysAndLists) {
  Json minimal = golden_json();
  for (const char* key : {"latestVersion", "inaccessibleSources", "configuredSources", "directories",
                          "lastContactAt", "lastBackupAt", "lastError"}) {
    minimal.erase(key);
  }
  auto read = read_fleet_result(minimal);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read->directories.empty());
  EXPECT_TRUE(read->configured_sources.empty());
  EXPECT_FALSE(read->last_error.has_value());
  EXPECT_FALSE(read->last_contact_at.has_value());

  Json nulls = golden_json();
  for (const char* key : {"latestVersion", "lastContactAt", "lastBackupAt", "lastError"}) nulls[key] = nullptr;
  read = read_fleet_result(nulls);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->latest_version.has_value());
  EXPECT_FALSE(read->last_error.has_value());
}

TEST(FleetResultReader, RefusesOtherShapes) {
  std::vector<std::pair<std::string, Json>> bad;
  for (const char* key : {"schema", "commandId", "repositoryId", "agentDeviceId", "targetDeviceId", "completedAt",
                          "action", "status", "message", "activeBackup", "currentVersion", "updateAvailable",
                          "autonomousUpdateReady", "permissionReady"}) {
    Json j = golden_json();
    j.erase(key);
    bad.emplace_back(std::string("missing ") + key, j);
  }
  const auto with = [](const char* key, Json value) {
    Json j = golden_json();
    j[key] = std::move(value);
    return j;
  };
  bad.emplace_back("extra key", with("extra", "x"));
  bad.emplace_back("null list", with("directories", nullptr));
  bad.emplace_back("null sources", with("configuredSources", nullptr));
  bad.emplace_back("null required text", with("message", nullptr));
  bad.emplace_back("boolean as string", with("activeBackup", "false"));
  bad.emplace_back("number as text", with("currentVersion", 4));
  bad.emplace_back("optional text as number", with("lastError", 0));
  bad.emplace_back("list of numbers", with("inaccessibleSources", Json::array({1})));
  bad.emplace_back("directory not an object", with("directories", Json::array({"/Users"})));
  Json entry_extra = golden_json();
  entry_extra["directories"][0]["size"] = 4;
  bad.emplace_back("directory extra key", entry_extra);
  Json entry_missing = golden_json();
  entry_missing["directories"][0].erase("readable");
  bad.emplace_back("directory missing key", entry_missing);
  bad.emplace_back("array form", Json::array({"vyr.fleet-result.v1"}));
  for (const auto& [name, j] : bad) EXPECT_FALSE(read_fleet_result(j).ok()) << name;
}

// The relay decoder reads a parsed value, which has kept the last of two
// equal keys; the history reader reads text strictly and refuses them.
TEST(FleetResultReader, KeyGivenTwice) {
  std::string text = *write_fleet_result_compact(golden());
  text.insert(text.size() - 1, R"(,"message":"second")");
  auto lenient = read_fleet_result(Json::parse(text));
  ASSERT_TRUE(lenient.ok()) << lenient.error();
  EXPECT_EQ(lenient->message, "second");
  EXPECT_FALSE(parse_fleet_result(text).ok());

  EXPECT_FALSE(parse_remote_directory_entry(R"({"path":"/Users","name":"a","readable":true,"name":"b"})").ok());
  auto entry = parse_remote_directory_entry(R"({"readable":false,"name":"a","path":"/tmp"})");
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(*entry, (RemoteDirectoryEntry{"/tmp", "a", false}));  // rules are validate's business
}

struct Case {
  const char* name;
  std::function<void(FleetResult&)> change;
  bool ok;
};

TEST(FleetResultValidate, Rules) {
  const std::vector<Case> cases = {
      {"golden", [](FleetResult&) {}, true},
      {"schema", [](FleetResult& r) { r.schema = "vyr.fleet-result.v2"; }, false},
      {"other repository", [](FleetResult& r) { r.repository_id = "repo_x"; }, false},
      {"other target", [](FleetResult& r) { r.target_device_id = "dev_target_0009"; }, false},
      {"command id 19 bytes", [](FleetResult& r) { r.command_id = "cmd_" + std::string(15, 'x'); }, false},
      {"command id 128 bytes", [](FleetResult& r) { r.command_id = "cmd_" + std::string(124, 'x'); }, true},
      {"command id 129 bytes", [](FleetResult& r) { r.command_id = "cmd_" + std::string(125, 'x'); }, false},
      {"command id prefix", [](FleetResult& r) { r.command_id = "job_" + std::string(20, 'x'); }, false},
      {"agent id exactly dev_", [](FleetResult& r) { r.agent_device_id = "dev_"; }, true},
      {"agent id long", [](FleetResult& r) { r.agent_device_id = "dev_" + std::string(1000, 'a'); }, true},
      {"agent id prefix", [](FleetResult& r) { r.agent_device_id = "DEV_agent"; }, false},
      {"completedAt not a time", [](FleetResult& r) { r.completed_at = "2026-03-01"; }, false},
      {"status accepted", [](FleetResult& r) { r.status = "accepted"; }, true},
      {"status failed", [](FleetResult& r) { r.status = "failed"; }, true},
      {"status Completed", [](FleetResult& r) { r.status = "Completed"; }, false},
      {"any action word", [](FleetResult& r) { r.action = "reformat-disk"; }, true},
      {"empty message", [](FleetResult& r) { r.message = ""; }, false},
      {"message 500 bytes", [](FleetResult& r) { r.message = std::string(500, 'm'); }, true},
      {"message 501 bytes", [](FleetResult& r) { r.message = std::string(501, 'm'); }, false},
      {"message 167 x 3 bytes", [](FleetResult& r) {
         r.message.clear();
         for (int i = 0; i < 167; ++i) r.message += "\xE2\x80\x94";
       }, false},
      {"current version 64", [](FleetResult& r) { r.current_version = std::string(64, '1'); }, true},
      {"current version 65", [](FleetResult& r) { r.current_version = std::string(65, '1'); }, false},
      {"empty current version", [](FleetResult& r) { r.current_version = ""; }, false},
      {"empty latest version", [](FleetResult& r) { r.latest_version = ""; }, false},
      {"latest version 64", [](FleetResult& r) { r.latest_version = std::string(64, '2'); }, true},
      {"32 inaccessible", [](FleetResult& r) { r.inaccessible_sources.assign(32, "/x"); }, true},
      {"33 inaccessible", [](FleetResult& r) { r.inaccessible_sources.assign(33, "/x"); }, false},
      {"33 configured", [](FleetResult& r) { r.configured_sources.assign(33, "/x"); }, false},
      {"reported path outside the roots", [](FleetResult& r) { r.inaccessible_sources = {"/Applications"}; }, true},
      {"reported path is /", [](FleetResult& r) { r.inaccessible_sources = {"/"}; }, false},
      {"reported path relative", [](FleetResult& r) { r.configured_sources = {"Users/ann"}; }, false},
      {"reported path empty", [](FleetResult& r) { r.configured_sources = {""}; }, false},
      {"reported path with NUL", [](FleetResult& r) { r.configured_sources = {std::string("/a\0b", 4)}; }, false},
      {"reported path 4096", [](FleetResult& r) { r.configured_sources = {"/" + std::string(4095, 'p')}; }, true},
      {"reported path 4097", [](FleetResult& r) { r.configured_sources = {"/" + std::string(4096, 'p')}; }, false},
      {"256 directories",
       [](FleetResult& r) { r.directories.assign(256, RemoteDirectoryEntry{"/Volumes/D", "D", true}); }, true},
      {"257 directories",
       [](FleetResult& r) { r.directories.assign(257, RemoteDirectoryEntry{"/Volumes/D", "D", true}); }, false},
      {"entry outside roots", [](FleetResult& r) { r.directories = {{"/tmp", "tmp", true}}; }, false},
      {"entry name with slash", [](FleetResult& r) { r.directories = {{"/Users/a", "a/b", true}}; }, false},
      {"entry name empty", [](FleetResult& r) { r.directories = {{"/Users/a", "", true}}; }, false},
      {"entry name 255", [](FleetResult& r) { r.directories = {{"/Users/a", std::string(255, 'n'), true}}; }, true},
      {"entry name 256", [](FleetResult& r) { r.directories = {{"/Users/a", std::string(256, 'n'), true}}; }, false},
      {"entry name NUL", [](FleetResult& r) { r.directories = {{"/Users/a", std::string("a\0", 2), true}}; }, false},
      {"lastContactAt bad", [](FleetResult& r) { r.last_contact_at = "yesterday"; }, false},
      {"lastBackupAt bad", [](FleetResult& r) { r.last_backup_at = ""; }, false},
      {"lastBackupAt offset", [](FleetResult& r) { r.last_backup_at = "2020-01-01T00:00:00-07:00"; }, true},
      {"empty lastError", [](FleetResult& r) { r.last_error = ""; }, true},
      {"lastError 500", [](FleetResult& r) { r.last_error = std::string(500, 'e'); }, true},
      {"lastError 501", [](FleetResult& r) { r.last_error = std::string(501, 'e'); }, false},
      {"any age", [](FleetResult& r) { r.completed_at = "1999-01-01T00:00:00Z"; }, true},
  };
  for (const Case& c : cases) {
    FleetResult r = golden();
    c.change(r);
    auto checked = r.validate(kRepo, kTarget);
    EXPECT_EQ(checked.ok(), c.ok) << c.name;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), (AgentError{AgentError::Protocol, "VYR fleet result is invalid"})) << c.name;
    }
  }
}

}  // namespace
}  // namespace vyr::relay
