// FleetCommand::validate: the order of its steps, its time windows, and the
// shape each action allows; and the compact writer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "python_peer.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/browse_path.hpp"
#include "vyr/relay/fleet_command.hpp"

namespace vyr::relay {
namespace {

using namespace std::chrono_literals;

const time::TimePoint kNow = time::to_time_point(*time::parse_rfc3339("2026-03-01T12:00:00Z"));
const std::string kRepo = "repo_4f2a";

std::string at(std::chrono::nanoseconds offset) { return time::format_desktop(kNow + offset); }

FleetCommand command(std::string action = "start-backup") {
  FleetCommand c;
  c.schema = "vyr.fleet-command.v1";
  c.command_id = "cmd_AAAAAAAAAAAAAAAAAAAAAAAA";
  c.repository_id = kRepo;
  c.issued_at = at(0s);
  c.expires_at = at(300s);
  c.action = std::move(action);
  return c;
}

const char* outcome(const FleetCommand& c) {
  auto checked = c.validate(kRepo, kNow);
  if (checked.ok()) return "ok";
  EXPECT_EQ(checked.error().kind(), AgentError::Protocol);
  static thread_local std::string sentence;
  sentence = checked.error().sentence();
  return sentence.c_str();
}

constexpr const char* kAuthority = "VYR fleet command exceeds repository authority";
constexpr const char* kIssue = "VYR fleet command has an invalid issue time";
constexpr const char* kExpiry = "VYR fleet command has an invalid expiry";

struct Case {
  const char* name;
  std::function<void(FleetCommand&)> change;
  const char* expected;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    FleetCommand cmd = command();
    c.change(cmd);
    EXPECT_STREQ(outcome(cmd), c.expected) << c.name;
  }
}

TEST(FleetCommandValidate, TimeWindows) {
  run({
      {"as built", [](FleetCommand&) {}, "ok"},
      {"issued 60 s ahead", [](FleetCommand& c) { c.issued_at = at(60s); c.expires_at = at(61s); }, "ok"},
      {"issued 61 s ahead", [](FleetCommand& c) { c.issued_at = at(61s); c.expires_at = at(62s); }, kAuthority},
      {"issued 600 s ago", [](FleetCommand& c) { c.issued_at = at(-600s); c.expires_at = at(0s); }, kAuthority},
      {"issued 599 s ago", [](FleetCommand& c) { c.issued_at = at(-599s); c.expires_at = at(500ms); }, "ok"},
      {"issued 601 s ago", [](FleetCommand& c) { c.issued_at = at(-601s); c.expires_at = at(-1s); }, kAuthority},
      {"expires now", [](FleetCommand& c) { c.expires_at = at(0s); }, kAuthority},
      {"expires 1 ns from now", [](FleetCommand& c) { c.expires_at = at(1ns); }, "ok"},
      {"expires 600 s after issue", [](FleetCommand& c) { c.expires_at = at(600s); }, "ok"},
      {"expires 600.001 s after issue", [](FleetCommand& c) { c.expires_at = at(600001ms); }, kAuthority},
      {"offsets compared as instants",
       [](FleetCommand& c) { c.issued_at = "2026-03-01T13:01:00+01:00"; c.expires_at = "2026-03-01T07:10:00-05:00"; },
       "ok"},
      {"offset puts issue 61 s ahead",
       [](FleetCommand& c) { c.issued_at = "2026-03-01T13:01:01+01:00"; c.expires_at = "2026-03-01T07:10:00-05:00"; },
       kAuthority},
      {"issued centuries ahead",
       [](FleetCommand& c) { c.issued_at = "2262-01-01T00:00:00Z"; c.expires_at = "2262-01-01T00:05:00Z"; },
       kAuthority},
      {"issued centuries ago",
       [](FleetCommand& c) { c.issued_at = "1678-01-01T00:00:00Z"; }, kAuthority},
  });
}

TEST(FleetCommandValidate, TimesAreParsedBeforeAnythingElse) {
  run({
      {"bad issue, all else wrong too",
       [](FleetCommand& c) {
         c.issued_at = "yesterday";
         c.expires_at = "tomorrow";
         c.schema = "x";
         c.repository_id = "other";
         c.action = "format-disk";
       },
       kIssue},
      {"bad expiry after good issue", [](FleetCommand& c) { c.expires_at = "2026-03-01 12:05"; c.schema = "x"; },
       kExpiry},
      {"empty issue", [](FleetCommand& c) { c.issued_at = ""; }, kIssue},
  });
}

TEST(FleetCommandValidate, IdentityAndBinding) {
  run({
      {"schema case", [](FleetCommand& c) { c.schema = "VYR.fleet-command.v1"; }, kAuthority},
      {"other repository", [](FleetCommand& c) { c.repository_id = "repo_4f2b"; }, kAuthority},
      {"repository case", [](FleetCommand& c) { c.repository_id = "REPO_4f2a"; }, kAuthority},
      {"id of 19 bytes", [](FleetCommand& c) { c.command_id = "cmd_" + std::string(15, 'a'); }, kAuthority},
      {"id of 20 bytes", [](FleetCommand& c) { c.command_id = "cmd_" + std::string(16, 'a'); }, "ok"},
      {"id of 128 bytes", [](FleetCommand& c) { c.command_id = "cmd_" + std::string(124, 'a'); }, "ok"},
      {"id of 129 bytes", [](FleetCommand& c) { c.command_id = "cmd_" + std::string(125, 'a'); }, kAuthority},
      {"id prefix in capitals", [](FleetCommand& c) { c.command_id = "CMD_" + std::string(24, 'a'); }, kAuthority},
      {"unknown action", [](FleetCommand& c) { c.action = "erase-disk"; }, kAuthority},
      {"action in capitals", [](FleetCommand& c) { c.action = "Start-Backup"; }, kAuthority},
  });
}

TEST(FleetCommandValidate, ShapePerAction) {
  const std::vector<std::string> two = {"/Users/ann/Documents", "/Volumes/Data"};
  struct Shape {
    const char* action;
    std::optional<std::string> path;
    std::vector<std::string> sources;
    bool ok;
  };
  const Shape shapes[] = {
      {"start-backup", std::nullopt, {}, true},
      {"stop-backup", std::nullopt, {}, true},
      {"check-update", std::nullopt, {}, true},
      {"install-update", std::nullopt, {}, true},
      {"validate-agent", std::nullopt, {}, true},
      {"start-backup", std::string(""), {}, false},
      {"stop-backup", std::nullopt, {"/Users/ann"}, false},
      {"validate-agent", std::string("/Users"), {}, false},
      {"set-sources", std::nullopt, two, true},
      {"set-sources", std::nullopt, {}, false},
      {"set-sources", std::string(""), two, false},
      {"set-sources", std::nullopt, std::vector<std::string>(32, "/Users/ann"), true},
      {"set-sources", std::nullopt, std::vector<std::string>(33, "/Users/ann"), false},
      {"set-sources", std::nullopt, {"/Users"}, false},
      {"set-sources", std::nullopt, {"/Volumes"}, false},
      {"set-sources", std::nullopt, {"/Users/"}, true},
      {"set-sources", std::nullopt, {"/Applications"}, false},
      {"set-sources", std::nullopt, {"/Users/ann", "relative/path"}, false},
      {"list-directories", std::nullopt, {}, true},
      {"list-directories", std::string(""), {}, true},
      {"list-directories", std::string("/Users"), {}, true},
      {"list-directories", std::string("/Users/"), {}, true},
      {"list-directories", std::string("/Volumes/Disk"), {}, true},
      {"list-directories", std::string("/Usersx"), {}, false},
      {"list-directories", std::string("/private/tmp"), {}, false},
      {"list-directories", std::string("Users/ann"), {}, false},
      {"list-directories", std::string("/Users/../private"), {}, false},
      {"list-directories", std::string("/Users"), {"/Users/ann"}, false},
  };
  for (const Shape& s : shapes) {
    FleetCommand c = command(s.action);
    c.path = s.path;
    c.sources = s.sources;
    EXPECT_STREQ(outcome(c), s.ok ? "ok" : kAuthority)
        << s.action << " path=" << s.path.value_or("<absent>") << " sources=" << s.sources.size();
  }
}

TEST(BrowsePath, Rule) {
  struct Case {
    std::string path;
    bool ok;
  };
  const std::string under_users = "/Users/";
  const Case cases[] = {
      {"/Users", true},
      {"/Volumes", true},
      {"/Users/", true},
      {"/Users//ann//", true},
      {"/Volumes/Macintosh HD/Users", true},
      {"/Users/ann/.config", true},
      {"/Users/ann/...", true},
      {"", false},
      {"/", false},
      {"/Usersx", false},
      {"/Volumesx/a", false},
      {"/users/ann", false},
      {"Users/ann", false},
      {"/Users/.", false},
      {"/Users/./ann", false},
      {"/Users/ann/..", false},
      {"/Users/../Users", false},
      {"//Users", false},
      {std::string("/Users/a\0b", 10), false},
      {under_users + std::string(4096 - under_users.size(), 'a'), true},
      {under_users + std::string(4097 - under_users.size(), 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_browse_path(c.path), c.ok) << c.path;
}

TEST(FleetCommandWriter, CompactInDeclaredOrderMatchesPython) {
  FleetCommand c = command("list-directories");
  c.command_id = "cmd_Zm9vYmFyYmF6cXV4cXV1eA";
  c.issued_at = "2026-03-01T12:00:00+00:00";
  c.expires_at = "2026-03-01T12:05:00.250+00:00";
  auto absent = write_fleet_command(c);
  ASSERT_TRUE(absent.ok());
  c.action = "set-sources";
  c.path = "/Users/\xC3\xA5sa";
  c.sources = {"/Users/\xC3\xA5sa/Documents", "/Volumes/Data \"Archive\""};
  auto present = write_fleet_command(c);
  ASSERT_TRUE(present.ok());
  auto run = testing::run_python("remote-agent/tests/golden_records.py", {"fleet-command"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(*absent + "\n" + *present, run.out);
}

TEST(FleetCommandWriter, RefusesTextThatIsNotUtf8) {
  FleetCommand c = command("set-sources");
  c.sources = {"/Users/\xFF"};
  EXPECT_FALSE(write_fleet_command(c).ok());
}

}  // namespace
}  // namespace vyr::relay
