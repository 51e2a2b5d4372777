/*
 * Checks what a status read reports for a remote target in each state it can be in, and tests on
 * their own the two helpers that attach verification evidence to agents and add up a repository's
 * bytes. The Status tests share one pattern: enrol() where an enrolment is needed, then change a
 * file, the manager or the relay's script, and read again through the same host_. Time stands
 * still in them, so ages such as 10 s and 91 s are exact. The last two tests need neither the
 * relay nor an enrolment.
 */
#include "vyr/remote/status.hpp"

#include <gtest/gtest.h>

#include "enrolled_fixture.hpp"
#include "target_fixture.hpp"
#include "vyr/remote/handoff_warning.hpp"

namespace vyr::remote {
namespace {

using namespace testing;
using json::Json;

// Both sentences are compared whole, so a change to the status wording has to be made here too.
const std::string kReady = "Remote target receiver is running and connected to relay.vyr.example.";
const std::string kNotReady =
    "VYR can reach relay.vyr.example, but the background target receiver has not reported a current successful "
    "cycle. Remote backups need attention.";

class Status : public RemoteSuite {};

// Python prints the expected text with compact separators, so key order, nulls, booleans and
// spacing are compared byte for byte.
TEST_F(Status, NotEnrolledAnswerAsPythonWritesIt) {
  auto status = read_remote_target_status(host_);
  ASSERT_TRUE(status.ok()) << status.error();
  const std::string expected = python(dir_, R"(import json, sys
sys.stdout.write(json.dumps({"enrolled": False, "online": False, "receiverReady": False, "targetVersion": None,
    "repositoryId": None, "repositoryPath": None, "committedRecoveryPoints": 0, "protectedAgents": 0,
    "latestCommitId": None, "storageBytes": 0, "agents": [], "message": "Remote target is not enrolled yet."},
    separators=(",", ":")))
)");
  EXPECT_EQ(json::to_compact(status->to_json()), expected);
  // A folder in config.json's place is no enrolment either; nothing is asked
  // of the relay.
  fs::create_directories(paths().config_path);
  EXPECT_FALSE(read_remote_target_status(host_)->enrolled);
  EXPECT_TRUE(relay_->log().empty());
}

// A receiver counts as ready when its record is recent, bears the running pid and the installed
// version, and asks for no attention. A handoff warning is resolved by a ready record written
// after the attempt with the expected version; until then it overrides readiness.
TEST_F(Status, ReadinessAndWarningDecideReadiness) {
  enrol();
  const time::TimePoint now = clock_->now();
  const auto s = [](int n) { return std::chrono::seconds(n); };
  // Fields a row leaves out keep Readiness's defaults; the fresh row shows that these match pid
  // 4242 and version 1.2.3. Example: a record 10 s old answers an attempt made 60 s ago, so the
  // warning goes, but it predates an attempt made 5 s ago, so the same record then leaves the
  // target not ready.
  struct Case {
    const char* name;
    std::optional<Readiness> record;
    std::optional<std::pair<std::string, time::TimePoint>> warning;  // expected version, attempted
    bool ready;
    bool warning_kept;
  } cases[] = {
      {"fresh", Readiness{.written = now - s(10)}, std::nullopt, true, false},
      {"91 s old", Readiness{.written = now - s(91)}, std::nullopt, false, false},
      {"another process", Readiness{.written = now - s(10), .pid = 4000}, std::nullopt, false, false},
      {"another version", Readiness{.version = "1.2.4", .written = now - s(10)}, std::nullopt, false, false},
      {"attention", Readiness{.written = now - s(10), .attention = true}, std::nullopt, false, false},
      {"missing", std::nullopt, std::nullopt, false, false},
      {"warning resolved", Readiness{.written = now - s(10)}, std::pair{"1.2.3", now - s(60)}, true, false},
      {"warning standing: record older than the attempt", Readiness{.written = now - s(10)},
       std::pair{"1.2.3", now - s(5)}, false, true},
      {"warning standing: another version expected", Readiness{.written = now - s(10)},
       std::pair{"1.3.0", now - s(60)}, false, true},
      {"warning standing: no record", std::nullopt, std::pair{"1.2.3", now - s(60)}, false, true},
  };
  const std::string warning_message = "The target receiver restarted but did not complete a cycle.";
  for (const auto& c : cases) {
    // With an error code, removing a file that is not there does not throw. Both files must go
    // before each row, or a warning kept by one row would decide the next.
    std::error_code ec;
    fs::remove(paths().readiness_path(), ec);
    fs::remove(paths().handoff_warning_path(), ec);
    if (c.record) write_readiness(paths().readiness_path(), *c.record);
    if (c.warning) {
      // The attempt time is taken from the clock passed in, so a fixed clock dates the warning in
      // the past.
      ASSERT_TRUE(save_target_handoff_warning(paths().handoff_warning_path(), c.warning->first, warning_message,
                                              time::FixedClock(c.warning->second))
                      .ok());
    }
    auto status = read_remote_target_status(host_);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error();
    EXPECT_TRUE(status->enrolled && status->online) << c.name;
    EXPECT_EQ(status->receiver_ready, c.ready) << c.name;
    // A standing warning is added after the not-ready sentence with one space between; a resolved
    // one leaves no trace in the message.
    EXPECT_EQ(status->message, (c.ready ? kReady : kNotReady) + (c.warning_kept ? " " + warning_message : ""))
        << c.name;
    // The read itself deletes the file of a resolved warning, while a standing one has to survive
    // for the next read.
    EXPECT_EQ(fs::exists(paths().handoff_warning_path()), c.warning_kept) << c.name;
    EXPECT_EQ(status->target_version, "1.2.3");
  }

  // No process reported, or no version: never ready.
  write_readiness(paths().readiness_path(), {.written = now - s(10)});
  manager_->pid.reset();
  EXPECT_FALSE(read_remote_target_status(host_)->receiver_ready);
  // The pid is put back before the receiver is taken away, so that the missing version is tested
  // with a process reported.
  manager_->pid = 4242;
  // With no program at this path the version is empty, and the read still succeeds.
  host_.installed_receiver = dir_.path() / "missing";
  auto unversioned = read_remote_target_status(host_);
  EXPECT_FALSE(unversioned->receiver_ready);
  EXPECT_EQ(unversioned->target_version, std::nullopt);
}

TEST_F(Status, AnEnrolledTargetsRepositoryAndRelay) {
  enrol();
  auto status = read_remote_target_status(host_);
  ASSERT_TRUE(status.ok()) << status.error();
  const Json answer = status->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  // The vector comparison checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"enrolled", "online", "receiverReady", "targetVersion", "repositoryId",
                                            "repositoryPath", "committedRecoveryPoints", "protectedAgents",
                                            "latestCommitId", "storageBytes", "agents", "message"}));
  EXPECT_EQ(answer["repositoryId"], kTestRepositoryId);
  EXPECT_EQ(answer["repositoryPath"], repository().string());
  // Enrolment creates the repository without a commit, so the latest commit is null and the count
  // zero.
  EXPECT_EQ(answer["latestCommitId"], nullptr);
  EXPECT_EQ(answer["committedRecoveryPoints"], 0);

  // The relay's failure fails the whole read.
  relay_->script("api", "POST", "/v1/peers", Json::array({{{"status", 503}}}));
  auto unreachable = read_remote_target_status(host_);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), "VYR service request failed: VYR service returned HTTP 503");

  // Its drive unmounted, the repository is not made anew at the stored path.
  fs::remove_all(repository());
  // The enrolment still names the removed folder, so the read has to fail here; answering with an
  // empty repository would hide the loss of the backups.
  auto missing = read_remote_target_status(host_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "remote repository I/O failed");
  EXPECT_FALSE(fs::exists(repository()));
}

// The defaults make a record that qualifies for the test repository, so each row below spells out
// just what sets it apart.
state::AgentVerificationEvidence evidence(const std::string& agent, const std::string& commit,
                                         const std::string& verified_at, std::uint64_t errors = 0,
                                         const std::string& ack = "acknowledged",
                                         const std::string& repository = kTestRepositoryId) {
  auto e = EnrolledTarget::evidence_of(commit, verified_at, ack);
  e.agent_device_id = agent;
  e.repository_id = repository;
  e.errors = errors;
  return e;
}

// For dev_one the records of 3, 4 and 5 January drop out for their commit, acknowledgement and
// repository in turn. Of the two left, cmt_b of 2 January is later than cmt_a of 1 January and
// wins.
TEST(AgentEvidence, TheLatestAcknowledgedOfAnExistingCommitIsAttached) {
  const std::vector<std::string> commits = {"cmt_b", "cmt_a"};
  const std::vector<state::AgentVerificationEvidence> records = {
      evidence("dev_one", "cmt_a", "2026-01-01T10:00:00Z"),
      evidence("dev_one", "cmt_b", "2026-01-02T09:00:00Z"),
      evidence("dev_one", "cmt_gone", "2026-01-03T09:00:00Z"),               // no longer in the repository
      evidence("dev_one", "cmt_a", "2026-01-04T09:00:00Z", 0, "pending"),    // not acknowledged
      evidence("dev_one", "cmt_a", "2026-01-05T09:00:00Z", 0, "acknowledged", "repo_other_000001"),
      evidence("dev_two", "cmt_a", "2026-01-02T09:00:00Z", 1),               // errors: attached, not counted
      evidence("dev_three", "cmt_a", "2026-01-02T09:00:00Z"),
      evidence("dev_three", "cmt_b", "2026-01-02T09:00:00Z"),                // equal times: the later in the file
  };
  std::vector<client::TargetAgentStatus> agents(4);
  agents[0].device_id = "dev_one";
  agents[1].device_id = "dev_two";
  agents[2].device_id = "dev_three";
  agents[3].device_id = "dev_none";
  // The result counts agents whose attached evidence has no errors: dev_one and dev_three make 2.
  // dev_two gets its record but is not counted, and dev_none has none to attach.
  EXPECT_EQ(attach_verification_evidence(agents, records, kTestRepositoryId, commits), 2u);
  EXPECT_EQ(agents[0].verification_evidence->commit_id, "cmt_b");
  EXPECT_EQ(agents[1].verification_evidence->errors, 1u);
  EXPECT_EQ(agents[2].verification_evidence->commit_id, "cmt_b");
  EXPECT_FALSE(agents[3].verification_evidence);
  // Absent, it is written as null.
  EXPECT_EQ(agents[3].to_json()["verificationEvidence"], nullptr);
}

// The three regular files give 10 + 1000 + 7 = 1017. Following the file link would add 100000, and
// the folder link leads back to the parent of root, so following it would count files again.
TEST(DirectoryBytes, CountsRegularFilesOnly) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "repository";
  test_support::write_file(root / "a", std::string(10, 'a'));
  test_support::write_file(root / "objects" / "ab" / "b", std::string(1000, 'b'));
  test_support::write_file(root / "objects" / "cd" / "deeper" / "c", std::string(7, 'c'));
  test_support::write_file(dir.path() / "large", std::string(100000, 'l'));
  fs::create_symlink(dir.path() / "large", root / "link-to-large");
  fs::create_directory_symlink(dir.path(), root / "link-to-folder");
  EXPECT_EQ(directory_bytes(root), 1017u);
  // find does not follow links by default, so it gives an independent sum of the same files. bc
  // ends its output with a newline, hence the one added below.
  const std::string found = test_support::run_command("find '" + root.string() + "' -type f -printf '%s\\n' | paste -sd+ | bc");
  EXPECT_EQ(std::to_string(directory_bytes(root)) + "\n", found);
  // A missing path and a path that is a plain file both count as 0 bytes instead of failing.
  EXPECT_EQ(directory_bytes(dir.path() / "none"), 0u);
  EXPECT_EQ(directory_bytes(root / "a"), 0u);
}

}  // namespace
}  // namespace vyr::remote
