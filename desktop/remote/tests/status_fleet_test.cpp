// The whole status read of an enrolled target with a fleet result pending:
// the result is collected, kept and shown as the agent's latest, and a
// broken ordering guard fails the read.
#include <gtest/gtest.h>

#include "../../../target-service/client/tests/exchange_suite.hpp"
#include "target_fixture.hpp"
#include "vyr/client/config.hpp"
#include "vyr/remote/fleet_command.hpp"
#include "vyr/remote/fleet_history.hpp"
#include "vyr/remote/status.hpp"

namespace vyr::remote {
namespace {

using json::Json;

constexpr const char* kAgent = "dev_agent_status_fleet_0001";
constexpr const char* kCommand = "cmd_status_fleet_000000001";

class StatusFleetResults : public testing::RemoteSuite {};

TEST_F(StatusFleetResults, TheReadShowsWhatItCollected) {
  enrol();
  auto config = client::config::load(paths().config_path);
  ASSERT_TRUE(config.ok());
  client::testing::FakeAgent agent(*relay_, kAgent,
                                   {{"tenantId", "tenant-remote"}, {"repositoryId", testing::kTestRepositoryId}});
  const Json result = client::testing::fleet_result_record(
      kCommand, kAgent, {{"repositoryId", testing::kTestRepositoryId}, {"targetDeviceId", config->device_id}});
  const Json sealed = agent.seal(config->encryption_public_key, config->device_id, result.dump());
  relay_->enqueue({{"fromDeviceId", kAgent},
                   {"toDeviceId", config->device_id},
                   {"createdAt", "2026-03-01T12:00:00.250+01:00"},
                   {"ciphertext", sealed}});

  auto status = read_remote_target_status(host_);
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_EQ(status->agents.size(), 1u);
  const Json shown = status->agents[0].to_json();
  EXPECT_EQ(shown["lastFleetResult"]["commandId"], kCommand);
  EXPECT_EQ(shown["lastFleetResultReceiptSequence"], 1);
  EXPECT_EQ(shown["lastFleetResultReceivedAt"], "2026-03-01T12:00:00.250+01:00");
  auto history = load_fleet_result_history();
  ASSERT_TRUE(history.ok()) << history.error();
  EXPECT_EQ(history->results.size(), 1u);
  EXPECT_TRUE(relay_->queue().empty());

  // A holder that throws breaks the process-wide guard for good: in a child.
  EXPECT_EXIT(
      {
        try {
          auto guard = fleet_result_observation_guard();
          if (guard) throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        auto broken = read_remote_target_status(host_);
        std::_Exit(!broken.ok() && broken.error() == kFleetOrderingUnavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyr::remote
