// Fleet commands and the status read's collection of fleet results against
// the fake relay, with results sealed by a fake agent in Python: what is
// answered, what is stored before it is acknowledged, and the ordering
// guard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "relay_fixture.hpp"
#include "vyr/remote/fleet_command.hpp"
#include "vyr/remote/status_fleet_results.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using client::testing::body_of;
using client::testing::kDeviceId;
using json::Json;
using testing::fleet_result_json_of;

constexpr const char* kAgentA = "dev_agent_fleet_desktop_0001";
constexpr const char* kAgentB = "dev_agent_fleet_desktop_0002";

// Zero padding gives every id the same length: cmd(1) is cmd_collected_00000001, 22 characters,
// which fits the buffer with its terminator.
std::string cmd(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "cmd_collected_%08d", n);
  return id;
}

// Lets a test play both ends of a fleet command. run_answered() sends the command and replies as
// an agent, context() supplies what the status read needs, and queued_for_target() and stored()
// show the two sides of an acknowledgement: what the relay still holds and what is in the history
// file.
class FleetCommand : public testing::DesktopRelaySuite {
 protected:
  // Runs the command on a thread of its own and, once the command has been
  // offered, answers it from `from` as the agent would.
  // `answerer`, when given, sends the result in place of `from`.
  Result<DesktopFleetResult, std::string> run_answered(const client::testing::FakeAgent& from,
                                                       const FleetCommandRequest& request,
                                                       const client::testing::FakeAgent* answerer = nullptr) {
    const auto& by = answerer != nullptr ? *answerer : from;
    // Holds an error until the worker overwrites it. It is read only after join(), so the two
    // threads need no lock.
    Result<DesktopFleetResult, std::string> answer = err(std::string("not run"));
    std::thread worker([&] { answer = execute_agent_fleet_command(host_, request); });
    std::vector<Json> offers;
    // Waits at most 500 times 20 ms, about ten seconds, for the offer to appear. The command id is
    // known only from the offer, so the result cannot be queued in advance.
    for (int i = 0; i < 500 && offers.empty(); ++i) {
      offers = logged("/v1/rendezvous/offer");
      if (offers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without an offer nothing is queued, and join() waits for the command to end by itself; its
    // own error is then the answer.
    if (!offers.empty()) {
      // The command is always opened by the agent it was addressed to. With an answerer given, the
      // result therefore carries the right command id under the wrong agent's id.
      const Json command = Json::parse(from.open(kDeviceId, Json::parse(body_of(offers[0]))["ciphertext"]));
      queue_results(by, {fleet_result_json_of(command["commandId"], by.id())});
    }
    worker.join();
    return answer;
  }

  // The lambda keeps a reference to the client, so the client has to outlive the returned context.
  // The tests hold it in a local variable for this reason.
  StatusFleetContext context(const client::TargetClient& c) {
    return StatusFleetContext{paths_, config_, c, secrets_, [this, &c]() -> Result<AgentList, std::string> {
                                auto listed = c.agents(config_, secrets_);
                                if (!listed) return err(listed.error().message());
                                return std::move(listed).value();
                              }};
  }
  // Events still queued for this target.
  std::size_t queued_for_target() {
    std::size_t n = 0;
    for (const Json& event : relay_->queue()) n += event["toDeviceId"] == kDeviceId ? 1 : 0;
    return n;
  }
  // Reads the file again on each call, so it counts what reached the disk. It expects a history
  // that loads.
  std::size_t stored() { return load_fleet_result_history(history_path())->results.size(); }

  RemoteTargetPaths paths_;
};

TEST_F(FleetCommand, AResultOnTheSecondPollIsAnsweredAndStored) {
  auto a = agent(kAgentA);
  // The scripted empty answer is used up by the first poll, so the queued result can arrive on the
  // second at the earliest.
  relay_->script("connect", "POST", "/v1/rendezvous/poll", Json::array({empty_poll()}));
  auto answer = run_answered(*a, {kAgentA, "start-backup", std::nullopt, {}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(logged("/v1/rendezvous/poll").size(), 2u);
  EXPECT_EQ(queued_for_target(), 0u);  // acknowledged

  const Json page = answer->to_json();
  // Collected in the order of the page, which lets the next checks cover the position of the last
  // key as well as the number of keys.
  std::vector<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 22u);
  EXPECT_EQ(keys.back(), "serverObservedAt");
  EXPECT_EQ(page["latestVersion"], nullptr);
  EXPECT_EQ(page["agentDeviceId"], kAgentA);
  EXPECT_TRUE(time::parse_rfc3339(page["serverObservedAt"].get<std::string>()).ok());

  auto history = load_fleet_result_history(history_path());
  ASSERT_TRUE(history.ok()) << history.error();
  ASSERT_EQ(history->results.size(), 1u);
  EXPECT_EQ(history->results[0].receipt_sequence, 1u);
  // The stored receipt and the answer carry the same time, not two separate readings of the clock.
  EXPECT_EQ(history->results[0].received_at, answer->server_observed_at);
  EXPECT_EQ(history->results[0].result, answer->result);
}

// The result has the right command id but comes from b. It fails the command, yet it is stored all
// the same.
TEST_F(FleetCommand, AResultFromAnotherAgentDoesNotAnswerTheCommand) {
  auto a = agent(kAgentA);
  auto b = agent(kAgentB);
  auto answer = run_answered(*a, {kAgentA, "start-backup", std::nullopt, {}}, b.get());
  EXPECT_EQ(answer.error(), "VYR fleet result names another Agent.");
  EXPECT_EQ(stored(), 1u);  // kept as the other agent's own result
}

TEST_F(FleetCommand, NoResultInThreePolls) {
  auto a = agent(kAgentA);
  // Three empty answers cover every poll the command makes, so it gives up without an agent taking
  // part. With no result received, the history file is not even created.
  relay_->script("connect", "POST", "/v1/rendezvous/poll", Json::array({empty_poll(), empty_poll(), empty_poll()}));
  auto answer = execute_agent_fleet_command(host_, {kAgentA, "check-update", std::nullopt, {}});
  EXPECT_EQ(answer.error(),
            "The Agent did not return fleet-command evidence within 15 seconds. The controls are available again; "
            "confirm the Agent is online and retry.");
  EXPECT_EQ(logged("/v1/rendezvous/poll").size(), 3u);
  EXPECT_FALSE(fs::exists(history_path()));
}

TEST_F(FleetCommand, RefusedBeforeAnythingIsSent) {
  auto online = agent(kAgentA);
  auto offline = std::make_unique<client::testing::FakeAgent>(*relay_, kAgentB);
  auto old = agent("dev_agent_fleet_desktop_0003", {"vyr-agent-version-0.3.0"});
  const std::string unavailable = "The selected Agent must be online and upgraded before fleet control can be used.";
  // The first two rows are an unknown id and the first 20 characters of a known one, so ids must
  // match in full. Next come the agent that is not online and the one with an old version, which
  // share a sentence. The last three name the usable agent, so the request itself is at fault: an
  // unknown action, set-sources without sources, and start-backup with a value it does not take.
  const struct {
    FleetCommandRequest request;
    std::string sentence;
  } rows[] = {
      {{"dev_agent_fleet_desktop_0009", "start-backup", std::nullopt, {}},
       "The selected VYR Agent is not enrolled for this target."},
      {{std::string(kAgentA).substr(0, 20), "start-backup", std::nullopt, {}},
       "The selected VYR Agent is not enrolled for this target."},
      {{kAgentB, "start-backup", std::nullopt, {}}, unavailable},
      {{"dev_agent_fleet_desktop_0003", "start-backup", std::nullopt, {}}, unavailable},
      {{kAgentA, "format-disk", std::nullopt, {}}, "VYR signed service response failed verification"},
      {{kAgentA, "set-sources", std::nullopt, {}}, "VYR signed service response failed verification"},
      {{kAgentA, "start-backup", std::string("/Users"), {}}, "VYR signed service response failed verification"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(execute_agent_fleet_command(host_, row.request).error(), row.sentence) << row.request.agent_device_id;
  }
  EXPECT_TRUE(logged("/v1/rendezvous/offer").empty());
  EXPECT_TRUE(logged("/v1/rendezvous/poll").empty());
}

TEST_F(FleetCommand, AResultThatCannotBeStoredStaysQueued) {
  auto a = agent(kAgentA);
  // Valid JSON that is not a valid history, so the result has nowhere to go and its event must not
  // be acknowledged.
  test_support::write_file(history_path(), "{}");
  auto answer = run_answered(*a, {kAgentA, "stop-backup", std::nullopt, {}});
  EXPECT_EQ(answer.error(), "VYR fleet result history is invalid.");
  EXPECT_EQ(test_support::read_file(history_path()), "{}");  // never repaired
  ASSERT_EQ(queued_for_target(), 1u);

  // Once the file is mended the next status read collects it.
  fs::remove(history_path());
  const auto c = client();
  auto agents = collect_status_fleet_results(context(c));
  ASSERT_TRUE(agents.ok()) << agents.error();
  EXPECT_EQ(queued_for_target(), 0u);
  ASSERT_EQ(agents->size(), 1u);
  // The command sent was stop-backup. The action seen here is that of the test's own result, which
  // is built from the command id and the agent id alone.
  EXPECT_EQ((*agents)[0].last_fleet_result->action, "start-backup");
  // The old file was removed, so numbering starts again at 1.
  EXPECT_EQ((*agents)[0].last_fleet_result_receipt_sequence, 1u);
}

TEST_F(FleetCommand, TheStatusReadCollectsSixteenAtATime) {
  auto a = agent(kAgentA);
  const auto c = client();
  // Nothing pending: the file is not touched.
  test_support::write_file(history_path(), json::to_file_form(*fleet_result_history_json(FleetResultHistory{})));
  struct stat before {};
  ::stat(history_path().c_str(), &before);
  ASSERT_TRUE(collect_status_fleet_results(context(c)).ok());
  struct stat after {};
  ::stat(history_path().c_str(), &after);
  // Both checks are needed: replacing the file by a rename would change the inode, and writing it
  // in place would change the modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  std::vector<Json> results;
  // One more than a single read takes. The first read stores 1 to 16 and leaves one event queued;
  // the second stores the last.
  for (int i = 1; i <= 17; ++i) results.push_back(fleet_result_json_of(cmd(i), kAgentA));
  queue_results(*a, results);
  auto first = collect_status_fleet_results(context(c));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(stored(), 16u);
  EXPECT_EQ((*first)[0].last_fleet_result->command_id, cmd(16));
  EXPECT_EQ(queued_for_target(), 1u);
  auto second = collect_status_fleet_results(context(c));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(stored(), 17u);
  EXPECT_EQ((*second)[0].last_fleet_result->command_id, cmd(17));
  // The number goes on from the history in the file and does not restart with each read.
  EXPECT_EQ((*second)[0].last_fleet_result_receipt_sequence, 17u);
}

TEST_F(FleetCommand, APollFailureKeepsWhatWasCollected) {
  auto a = agent(kAgentA);
  auto b = agent(kAgentB);
  // The first two polls each deliver a result and the third gets a 503. The script is answered
  // before the relay's queue, so b's result is still waiting when the read fails.
  Json answers = poll_answers(*a, {fleet_result_json_of(cmd(1), kAgentA), fleet_result_json_of(cmd(2), kAgentA)});
  answers.push_back({{"status", 503}});
  relay_->script("connect", "POST", "/v1/rendezvous/poll", answers);
  queue_results(*b, {fleet_result_json_of(cmd(3), kAgentB)});
  const auto c = client();
  auto failed = collect_status_fleet_results(context(c));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("VYR service request failed: ")) << failed.error();
  // The read reports an error and returns no agents, but both results taken before it are already
  // in the file.
  EXPECT_EQ(stored(), 2u);

  auto next = collect_status_fleet_results(context(c));
  ASSERT_TRUE(next.ok()) << next.error();
  // The script is used up, so this read gets b's result from the queue and adds it to the two kept
  // earlier. Agent a still shows its second result although nothing new came from it.
  EXPECT_EQ(stored(), 3u);
  EXPECT_EQ((*next)[0].last_fleet_result->command_id, cmd(2));
  EXPECT_EQ((*next)[1].last_fleet_result->command_id, cmd(3));
  EXPECT_EQ((*next)[1].last_fleet_result_receipt_sequence, 3u);
}

// A holder that throws breaks the process-wide guard for good, so it runs
// in a child process of its own.
TEST_F(FleetCommand, AThrowingHolderBreaksTheGuardForBoth) {
  auto a = agent(kAgentA);
  const auto c = client();
  // The statement runs in the child and the parent checks only its exit code, so the broken guard
  // does not reach the other tests in this process.
  EXPECT_EXIT(
      {
        try {
          // Declared inside the try block so that it is destroyed while the exception is passing
          // through, which is what breaks it. A guard released before the throw would leave the
          // lock usable.
          auto guard = fleet_result_observation_guard();
          if (guard) throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        const bool command = execute_agent_fleet_command(host_, {kAgentA, "start-backup", std::nullopt, {}}).error() ==
                             kFleetOrderingUnavailable;
        const bool status = collect_status_fleet_results(context(c)).error() == kFleetOrderingUnavailable;
        std::_Exit(command && status ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The command stopped at the guard, before it offered anything to the agent.
  EXPECT_TRUE(logged("/v1/rendezvous/offer").empty());
}

}  // namespace
}  // namespace vyr::remote
