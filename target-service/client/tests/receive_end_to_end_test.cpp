// A target's receiving life against the fake relay: enrolled, it offers the
// repository secret to two waiting agents; each agent opens its offer, seals
// a recovery point with that secret through the agent-side writer (one with
// an inline inventory, one paged), uploads its objects and commits once the
// target holds all of them. Cycles run until both points are published and
// acknowledged; their counters add up, the receipts verify in Python and the
// inline point restores byte for byte.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "receive_suite.hpp"
#include "vyr/client/config.hpp"

namespace vyr::client::testing {
namespace {

// `fake_agent.py` with `args` and `input`; its exit code, 3 meaning "not yet".
int agent_step(const std::vector<std::string>& args, const std::string& input) {
  int code = -1;
  run_agent(args, input, &code);
  EXPECT_TRUE(code == 0 || code == 3) << code;
  return code;
}

// One agent's point: sealed by the writer into its own folder.
struct SealedPoint {
  fs::path objects;
  std::string listing;  // the writer's output
  std::size_t object_count = 0;
  bool committed = false;
};

SealedPoint seal_with_writer(const fs::path& secret_file, const fs::path& source, const fs::path& out) {
  process::Command cmd;
  cmd.program = fs::path(std::getenv("VYR_TEST_BIN_DIR")) / "vyr-agent-writer";
  cmd.args = {"point", "--secret-file", secret_file.string(), "--source", source.string(), "--repository",
              out.string()};
  auto run = process::run_capture(cmd);
  EXPECT_TRUE(run.ok() && run->exit.success()) << (run.ok() ? run->err : run.error());
  SealedPoint p{out / "objects", run.ok() ? run->out : "", 0, false};
  std::istringstream lines(p.listing);
  for (std::string line; std::getline(lines, line);) p.object_count += line.rfind("object ", 0) == 0;
  return p;
}

void add_cycle(ReceiveEvidence& total, const ReceiveEvidence& e) {
  add_saturating(total.ciphertext_objects_received, e.ciphertext_objects_received);
  add_saturating(total.rejected_ciphertext_objects, e.rejected_ciphertext_objects);
  add_saturating(total.protected_recovery_points, e.protected_recovery_points);
  add_saturating(total.empty_recovery_points, e.empty_recovery_points);
  add_saturating(total.deferred_recovery_points, e.deferred_recovery_points);
  add_saturating(total.rejected_recovery_points, e.rejected_recovery_points);
  add_saturating(total.files_verified, e.files_verified);
  add_saturating(total.directories_verified, e.directories_verified);
  add_saturating(total.chunks_verified, e.chunks_verified);
  add_saturating(total.plaintext_bytes_verified, e.plaintext_bytes_verified);
}

class ReceiveEndToEnd : public ReceiveSuite {};

TEST_F(ReceiveEndToEnd, TwoAgentsPointsArriveInlineAndPaged) {
  relay_->binding("tenant-e2e", "repo_e2e_000001");
  platform::MemorySecretStore memory;
  TargetSecretStore store(memory);
  const fs::path config_path = repo_.path() / "state" / "config.json";
  const fs::path repository_path = repo_.path() / "target";
  const TargetClient target = client();
  auto enrolled = target.enroll("inv_receive_end_to_end_" + std::string(26, 'q'), repository_path, store,
                                config_path);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  auto config = config::load(config_path);
  ASSERT_TRUE(config.ok()) << config.error().message();

  // Two agents wait for the repository secret; each opens its own offer.
  std::vector<std::unique_ptr<FakeAgent>> agents;
  for (const char* id : {"dev_agent_inline_0000000000", "dev_agent_paged_00000000000"}) {
    agents.push_back(std::make_unique<FakeAgent>(
        *relay_, id, Json{{"tenantId", "tenant-e2e"}, {"repositoryId", "repo_e2e_000001"}}));
    relay_->set_presence(id, presence_of(id, {"awaiting-repository-key-v1"}));
  }
  auto offered = target.provision_waiting_agents(*config, store);
  ASSERT_TRUE(offered.ok()) << offered.error().message();
  ASSERT_EQ(*offered, 2u);
  const Json queue = relay_->queue();
  ASSERT_EQ(queue.size(), 2u);
  relay_->order("/reset-queue", Json::object());

  test_support::TempDir work;
  std::vector<SealedPoint> points;
  for (std::size_t a = 0; a < agents.size(); ++a) {
    const Json* sealed = nullptr;
    for (const Json& event : queue) {
      if (event["toDeviceId"] == agents[a]->id()) sealed = &event;
    }
    ASSERT_NE(sealed, nullptr);
    const Json offer = Json::parse(agents[a]->open(config->device_id, (*sealed)["ciphertext"]));
    const auto secret = base64url::decode(offer["repositorySecret"].get<std::string>());
    ASSERT_TRUE(secret && secret->size() == 32);
    const fs::path secret_file = work.path() / ("secret-" + std::to_string(a));
    test_support::write_file(secret_file, std::string(secret->begin(), secret->end()));
    ::chmod(secret_file.c_str(), 0600);

    const fs::path source = work.path() / ("source-" + std::to_string(a));
    if (a == 0) {
      fs::create_directories(source / "docs/inner");
      test_support::write_file(source / "docs/a.txt", "alpha\n");
      test_support::write_file(source / "docs/inner/b.bin", std::string(300'000, 'b') + "end");
      test_support::write_file(source / "docs/empty", "");
      test_support::write_file(source / "readme", "read me\n");
    } else {
      // More small files than one inline inventory may name.
      fs::create_directories(source / "many");
      for (int i = 0; i < 4'100; ++i) test_support::write_file(source / "many" / std::to_string(i), std::to_string(i));
    }
    points.push_back(seal_with_writer(secret_file, source, work.path() / ("sealed-" + std::to_string(a))));
    ASSERT_EQ(agent_step({"upload", std::to_string(relay_->control_port()), points[a].objects.string(),
                          config->repository_id, agents[a]->id(), config->device_id},
                         points[a].listing),
              0);
  }
  EXPECT_GT(points[1].object_count, 4'097u);

  ReceiveEvidence total;
  int cycles = 0;
  while (relay_state()["acks"].size() < 2 && cycles < 20) {
    auto evidence = target.receive_once_with_evidence(*config, store, [](std::chrono::milliseconds) {});
    ASSERT_TRUE(evidence.ok()) << evidence.error().message();
    ++cycles;
    add_cycle(total, *evidence);
    // As agents do: a point is committed once all its objects have receipts.
    for (std::size_t a = 0; a < points.size(); ++a) {
      if (points[a].committed) continue;
      points[a].committed = agent_step({"commit", std::to_string(relay_->control_port()), commit_id(int(a) + 1),
                                        config->repository_id, agents[a]->id(), config->device_id},
                                       points[a].listing) == 0;
    }
  }
  EXPECT_GT(cycles, 3);  // one pending list holds only part of the paged point's objects

  ReceiveEvidence expected;
  expected.ciphertext_objects_received = points[0].object_count + points[1].object_count;
  expected.protected_recovery_points = 2;
  expected.files_verified = 4 + 4'100;
  expected.directories_verified = 2 + 1;
  expected.chunks_verified = total.chunks_verified;
  expected.plaintext_bytes_verified = 6 + 300'003 + 8;
  for (int i = 0; i < 4'100; ++i) expected.plaintext_bytes_verified += std::to_string(i).size();
  EXPECT_EQ(total, expected);
  EXPECT_GE(total.chunks_verified, 4'100u + 3u);

  auto repository = repository::TargetRepository::open(repository_path);
  ASSERT_TRUE(repository.ok());
  EXPECT_EQ(repository->commits()->size(), 2u);
  EXPECT_TRUE(fs::is_empty(repository_path / "staging"));
  const Json state = relay_state();
  ASSERT_EQ(state["acks"].size(), 2u);
  for (const Json& ack : state["acks"]) {
    EXPECT_TRUE(ack["payloadValid"].get<bool>()) << ack.dump();
    EXPECT_TRUE(ack["signatureValid"].get<bool>()) << ack.dump();
  }
  EXPECT_TRUE(state["objects"].empty());
  EXPECT_TRUE(state["commits"].empty());
  const auto records = evidence_records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_EQ(r.ack_status, "acknowledged");

  auto keys = repository_keys(store);
  ASSERT_TRUE(keys.ok());
  const fs::path restored = work.path() / "restored";
  ASSERT_TRUE(repository->restore_snapshot(commit_id(1), *keys, restored).ok());
  for (const char* file : {"docs/a.txt", "docs/inner/b.bin", "docs/empty", "readme"}) {
    EXPECT_EQ(test_support::read_file(restored / file), test_support::read_file(work.path() / "source-0" / file))
        << file;
  }

  // Nothing pending: no counter moves and the repository secret is not read.
  memory.refuse_reads(std::string(kRepositoryAccount));
  auto idle = target.receive_once_with_evidence(*config, store, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(idle.ok()) << idle.error().message();
  EXPECT_EQ(*idle, ReceiveEvidence{});
}

}  // namespace
}  // namespace vyr::client::testing
