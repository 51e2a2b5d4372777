// vyr-target's whole life as an administrator and launchd run it, against
// the fake relay, with the identity in a real Secret Service (the binary
// runs in a private D-Bus session): enrol from a pasted invitation, status,
// an agent invitation, run-once receiving a recovery point sealed by the
// agent-side writer, then verify and restore from the command line.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "../../client/tests/agent_upload.hpp"
#include "receiver_fixture.hpp"
#include "target_program.hpp"
#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/constants.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/state/readiness.hpp"
#include "vyr/test_support/fake_relay.hpp"

namespace vyr::receiver {
namespace {

using namespace vyr::receiver::testing;
using json::Json;

class ReceiverEndToEnd : public ReceiverFixture {};

TEST_F(ReceiverEndToEnd, EnrolReceiveVerifyAndRestore) {
  // Of two lines only the first is read; the prompt goes to standard error.
  const std::string invitation = "inv_end_to_end_" + std::string(33, 'q');
  const Ran enrolled = enroll(invitation + "\nsecond line\n");
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "VYR Target enrolled for repository " + std::string(kRepositoryId) +
                              ". Private keys are protected by the system keyring.\n");
  EXPECT_EQ(enrolled.err, "Paste the one-time VYR target invitation, then press Return:\n");
  auto config = client::config::load(state() / "config.json");
  ASSERT_TRUE(config.ok()) << config.error().message();

  // A second enrolment is refused before the prompt.
  const Ran again = enroll(invitation + "\n");
  EXPECT_EQ(again.err, "VYR Target: This Mac already has an VYR target enrollment\n");

  const Ran status = home_.run(with_state({"status"}));
  EXPECT_EQ(status.out,
            "VYR Target is online. 0 enrolled Agent(s); 0 currently online; 0 committed remote recovery point(s).\n")
      << status.err;

  const Ran invite = home_.run(with_state({"invite-agent"}));
  ASSERT_EQ(invite.status, 0) << invite.err;
  EXPECT_TRUE(invite.out.ends_with("\n") && invite.out.find('\n') == invite.out.size() - 1);
  EXPECT_EQ(invite.err, "This one-time invitation expires in one hour. Give it only to the intended VYR Agent.\n");

  const std::string first = upload_point(*config, 1);
  const Ran once = home_.run(with_state({"run-once"}));
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_TRUE(once.out.starts_with("VYR Target cycle complete: ")) << once.out;
  EXPECT_NE(once.out.find(" 1 non-empty recovery point(s) protected (3 file(s), "), std::string::npos)
      << once.out;
  EXPECT_TRUE(once.out.ends_with(" 0 invalid recovery point(s) rejected, 0 key offer(s).\n")) << once.out;
  EXPECT_TRUE(fs::exists(repository() / "commits" / (first + ".json")));
  // The relay holds the signed verification receipt; Python checked its
  // signature with the target's published key.
  const Json acks = relay_.receive_state()["acks"];
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["commitId"], first);
  EXPECT_EQ(acks[0]["signatureValid"], true);
  EXPECT_EQ(acks[0]["payloadValid"], true);
  auto readiness = state::readiness::load(state() / "readiness.json");
  ASSERT_TRUE(readiness.ok()) << readiness.error().message();
  EXPECT_EQ(readiness->status, "ready");
  EXPECT_EQ(readiness->protected_recovery_points, 1u);
  const auto now = time::system_clock().now();
  EXPECT_TRUE(readiness->is_fresh_for(std::string(client::kTargetVersion), now - std::chrono::minutes(1), now, 90));

  const Ran counted = home_.run(with_state({"status"}));
  EXPECT_EQ(counted.out,
            "VYR Target is online. 0 enrolled Agent(s); 0 currently online; 1 committed remote recovery point(s).\n");

  const Ran verified = home_.run(with_state({"verify"}));
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_TRUE(verified.out.starts_with("Recovery Ready: 3 file(s), ")) << verified.out;
  EXPECT_TRUE(verified.out.ends_with(" chunk(s), 5008 byte(s), zero errors.\n")) << verified.out;

  const fs::path restored = home_.dir / "restored";
  const Ran restore = home_.run(with_state({"restore", "--destination", restored.string()}));
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(restore.out, "Restore complete: 3 file(s), 5008 byte(s).\n");
  EXPECT_EQ(test_support::read_file(restored / "docs" / "a.txt"), "alpha 1");
  EXPECT_EQ(test_support::read_file(restored / "readme"), std::string(5000, 'r') + "1");
  EXPECT_TRUE(fs::is_regular_file(restored / "docs" / "empty"));

  // A point with one flipped object is never published (its content shares
  // no object with the first, so no authentic copy can stand in).
  const std::string damaged = upload_point(*config, 2, true);
  const Ran rejected = home_.run(with_state({"run-once"}));
  EXPECT_EQ(rejected.status, 0) << rejected.err;
  EXPECT_NE(rejected.out.find(" 1 invalid ciphertext object(s) rejected"), std::string::npos) << rejected.out;
  EXPECT_FALSE(fs::exists(repository() / "commits" / (damaged + ".json")));

  // run as launchd starts it: after its first (idle) pass it sleeps, and
  // SIGTERM ends it at once with status 0.
  {
    std::vector<std::string> argv;
    for (const auto& [k, v] : home_.env) argv.push_back(k + "=" + v);
    argv.push_back("HOME=" + home_.home().string());
    argv.push_back("XDG_DATA_HOME=" + home_.data().string());
    argv.push_back(target_program().string());
    for (const auto& a : with_state({"run"})) argv.push_back(a);
    auto child = process::Child::spawn({"/usr/bin/env", argv, {}, {}});
    ASSERT_TRUE(child.ok());
    std::string out;
    std::chrono::steady_clock::time_point signalled{};
    const auto exit = (*child)->wait([&](process::Stream stream, std::string_view line) {
      if (stream != process::Stream::out) return;
      out.append(line);
      if (line.starts_with("VYR Target cycle complete: ") && signalled == std::chrono::steady_clock::time_point{}) {
        signalled = std::chrono::steady_clock::now();
        ::kill((*child)->pid(), SIGTERM);
      }
    });
    EXPECT_TRUE(exit.success()) << out;
    // At once rather than after the 15-second pause (the margin is for a
    // loaded machine and the sanitizers' exit-time checks).
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
    EXPECT_TRUE(out.starts_with("VYR Target cycle complete: ")) << out;
  }

  // run-once with the announcement refused: failure output, no readiness.
  fs::remove(state() / "readiness.json");
  relay_.script("api", "POST", "/v1/presence", Json::array({{{"status", 503}}}));
  const Ran refused = home_.run(with_state({"run-once"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("VYR Target: VYR service request failed: ")) << refused.err;
  EXPECT_FALSE(fs::exists(state() / "readiness.json"));
}

// The content identifier of the relay's `i`-th pending object.
std::string pending_object(test_support::FakeRelay& relay, std::size_t i) {
  return relay.receive_state()["objects"][i]["contentId"];
}

TEST_F(ReceiverEndToEnd, StopDuringACycleAbandonsTheTransferInHand) {
  const auto config = enrolled();
  const std::string commit = upload_point(config, 1);
  const std::string first = pending_object(relay_, 0);
  const std::string held = "/v1/relay/objects/" + pending_object(relay_, 1);
  relay_.script("connect", "GET", held, Json::array({{{"holdMs", 20000}}}));
  const std::size_t seen = relay_.log().size();
  Running run = start({"run"});
  ASSERT_TRUE(requested(held, seen));
  ::kill(run.child->pid(), SIGTERM);
  // Well before the relay would answer.
  ASSERT_EQ(run.done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  const auto [exit, out] = run.done.get();
  EXPECT_TRUE(exit.success());
  // No summary and no readiness: the cycle did not finish. The download in
  // hand was abandoned, nothing of it written; the object before it is
  // stored under its final name (its receipt may not have gone out: the
  // relay then lists it again, and storing it again is harmless); the
  // next object was not asked for.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(fs::exists(state() / "readiness.json"));
  EXPECT_LE(relay_.receive_state()["receipts"].size(), 1u);
  EXPECT_EQ(final_objects_only(), 1u);
  EXPECT_TRUE(fs::exists(repository() / "objects" / first.substr(0, 2) / (first + ".vyrobj")));
  EXPECT_FALSE(fs::exists(repository() / "commits" / (commit + ".json")));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(state())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"config.json"});

  // The next run takes the whole point.
  const Ran once = home_.run(with_state({"run-once"}));
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_TRUE(fs::exists(repository() / "commits" / (commit + ".json")));
}

// Killed while a request is held (an object half-way through the list, or
// the point published and its acknowledgement in flight), then run-once:
// nothing is half there, and the point is published once and verifies.
TEST_F(ReceiverEndToEnd, KilledCycleThenRunOnce) {
  const auto config = enrolled();
  struct Row {
    const char* name;
    bool during_ack;
  };
  int n = 0;
  for (const Row row : {Row{"object download", false}, Row{"acknowledgement", true}}) {
    SCOPED_TRACE(row.name);
    const std::string commit = upload_point(config, ++n);
    const std::string method = row.during_ack ? "POST" : "GET";
    const std::string held = row.during_ack ? "/v1/relay/commits/ack" : "/v1/relay/objects/" + pending_object(relay_, 1);
    relay_.script("connect", method, held, Json::array({{{"holdMs", 600000}}}));
    const std::size_t seen = relay_.log().size();
    Running run = start({"run-once"});
    ASSERT_TRUE(requested(held, seen));
    run.child->kill();
    ASSERT_EQ(run.done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(run.done.get().first.success());
    final_objects_only();
    EXPECT_EQ(fs::exists(repository() / "commits" / (commit + ".json")), row.during_ack);

    const Ran once = home_.run(with_state({"run-once"}));
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.out.find(" 1 non-empty recovery point(s) protected (3 file(s), "), std::string::npos) << once.out;
    const Ran verified = home_.run(with_state({"verify", "--commit", commit}));
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_TRUE(verified.out.starts_with("Recovery Ready: 3 file(s), ")) << verified.out;
    final_objects_only();
  }
  EXPECT_EQ(relay_.receive_state()["acks"].size(), 2u);
  EXPECT_TRUE(relay_.receive_state()["commits"].empty());
}

// Without --commit the newest point is verified; of two --commit options
// the first counts.
TEST_F(ReceiverEndToEnd, VerifyTakesTheNewestPointOrTheFirstCommitOption) {
  const auto config = enrolled();
  const std::string older = upload_point(config, 1);
  ASSERT_EQ(home_.run(with_state({"run-once"})).status, 0);
  const std::string newer = upload_point(config, 2, false, 2);
  ASSERT_EQ(home_.run(with_state({"run-once"})).status, 0);
  const Ran newest = home_.run(with_state({"verify"}));
  EXPECT_TRUE(newest.out.starts_with("Recovery Ready: 5 file(s), ")) << newest.out << newest.err;
  const Ran first = home_.run(with_state({"verify", "--commit", older, "--commit", newer}));
  EXPECT_TRUE(first.out.starts_with("Recovery Ready: 3 file(s), ")) << first.out << first.err;
}

// The cycle's first request held 17 s: the heartbeat announces presence
// while it waits, between the held request and the cycle's next one.
TEST_F(ReceiverEndToEnd, HeartbeatAnnouncesDuringAHeldRequest) {
  enrolled();
  relay_.script("connect", "GET", "/v1/relay/pending", Json::array({{{"holdMs", 17000}}}));
  const Ran once = home_.run(with_state({"run-once"}));
  ASSERT_EQ(once.status, 0) << once.err;
  std::vector<std::string> order;
  for (const Json& entry : relay_.log()) {
    const std::string path = entry["path"];
    if (path == "/v1/presence" || path == "/v1/relay/pending" || path == "/v1/relay/commits") order.push_back(path);
  }
  ASSERT_GE(order.size(), 4u);
  const std::vector<std::string> expected = {"/v1/presence", "/v1/relay/pending", "/v1/presence",
                                             "/v1/relay/commits"};
  EXPECT_EQ(std::vector<std::string>(order.end() - 4, order.end()), expected);
}

}  // namespace
}  // namespace vyr::receiver
