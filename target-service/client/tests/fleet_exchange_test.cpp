// The rendezvous exchange against the fake relay: commands and policies a
// fake agent opens, results it seals, which event a poll returns and
// acknowledges, and that a result is kept before its event is acknowledged,
// also when the poller dies in between.
#include <signal.h>
#include <sys/wait.h>

#include "exchange_suite.hpp"
#include "vyr/relay/managed_policy.hpp"

namespace vyr::client {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeAgent;
using testing::kDeviceId;

// Two well-formed identifiers: most polls below wait for the first, and the second marks a result
// that they must pass over.
const std::string kCommand = "cmd_awaited_0000000000000";
const std::string kOther = "cmd_another_0000000000000";

Json result_json(const std::string& command_id, const std::string& agent, Json changes = Json::object()) {
  return testing::fleet_result_record(command_id, agent, std::move(changes));
}

// Returns the keys in the order the object keeps them. The order checks below depend on Json
// preserving the order of the parsed text; with sorted keys they would say nothing about the
// writer.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Python's compact form of the same JSON text, keys in the order written.
std::string python_compact(const std::string& text) {
  auto run = process::run_capture(
      {"/usr/bin/python3",
       {"-c", "import json,sys\nprint(json.dumps(json.loads(sys.argv[1]), separators=(',', ':')), end='')", text},
       {},
       {}});
  EXPECT_TRUE(run.ok() && run->exit.success());
  return run.ok() ? run->out : std::string();
}

// Adds one registered agent and a recording result store to the enrolled target. Tests let the
// agent seal plaintexts, queue them as events and poll with keep_; stored_ then shows what was
// handed over for keeping, and the relay's queue and log show what was acknowledged.
class FleetExchange : public testing::ExchangeSuite {
 protected:
  void SetUp() override {
    ExchangeSuite::SetUp();
    // The agent has to register after the base SetUp, which resets the relay first.
    agent_ = std::make_unique<FakeAgent>(*relay_, "dev_agent_fleet_00000000000");
  }

  // Each plaintext sealed for this target by the agent, in one run.
  Json seal_for_target(const std::vector<std::string>& plaintexts) {
    Json messages = Json::array();
    for (const auto& p : plaintexts) messages.push_back({{"to", kDeviceId}, {"plaintext", p}});
    // The sealed records come back in the order of `plaintexts`; the poll table relies on that
    // when it picks them by position.
    return agent_->seal_all(target_encryption_key(), messages);
  }
  void enqueue_sealed(const Json& sealed) {
    // Only sender, recipient and ciphertext are given. The relay completes the event, for example
    // with the id that the acknowledgement must name.
    relay_->enqueue({{"fromDeviceId", agent_->id()}, {"toDeviceId", kDeviceId}, {"ciphertext", sealed}});
  }
  // Seals each plaintext for this target and queues it as the agent's event.
  void queue_from_agent(const std::vector<std::string>& plaintexts) {
    for (const auto& sealed : seal_for_target(plaintexts)) enqueue_sealed(sealed);
  }
  // The result names agent_ as its author. That has to match the sender's credential, or decoding
  // refuses it.
  std::string result_text(const std::string& command_id, Json changes = Json::object()) {
    return result_json(command_id, agent_->id(), std::move(changes)).dump();
  }

  std::unique_ptr<FakeAgent> agent_;
  std::vector<PolledFleetResult> stored_;
  // Records the result and reports success, which lets the poll go on to the acknowledgement. A
  // test that needs a failing store passes its own function.
  FleetResultStore keep_ = [this](const PolledFleetResult& r) -> Result<void, TargetError> {
    stored_.push_back(r);
    return {};
  };
};

TEST_F(FleetExchange, ACommandIsBuiltFreshAndDecryptsToItsWriterForm) {
  // 1,767,225,600 seconds is 2026-01-01T00:00:00Z and 250,000,000 ns adds a quarter of a second,
  // so the expected issue time ends in ".250". Expiry follows five minutes later.
  time::FixedClock clock(time::to_time_point(time::Instant(1'767'225'600, 250'000'000)));
  ClientOptions options;
  // The options hold plain pointers, so the clock, and further down the random source, must
  // outlive the clients made from them.
  options.clock = &clock;
  // The relay is put on the same second as the client, so that neither side sees the other's times
  // as past or future.
  relay_->set_clock(1'767'225'600);
  const TargetClient c = client(options);
  auto command = c.new_fleet_command(config_, "list-directories", "/Users", {});
  ASSERT_TRUE(command.ok()) << command.error().message();
  // Four characters of prefix and 24 generated ones. The search below starts at index 4 to look at
  // the generated part alone.
  EXPECT_EQ(command->command_id.size(), 28u);
  EXPECT_EQ(command->command_id.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(command->issued_at, "2026-01-01T00:00:00.250+00:00");
  EXPECT_EQ(command->expires_at, "2026-01-01T00:05:00.250+00:00");
  // Clock and arguments are the same as before, so the difference between the identifiers cannot
  // come from the time.
  EXPECT_NE(c.new_fleet_command(config_, "list-directories", "/Users", {})->command_id, command->command_id);
  // An unknown action is refused while the command is being built, before there is anything to
  // send.
  EXPECT_EQ(c.new_fleet_command(config_, "format-disk", std::nullopt, {}).error().message(),
            "VYR signed service response failed verification");

  ASSERT_TRUE(c.send_fleet_command(config_, secrets_, agent_->id(), *command).ok());
  const auto offers = logged("/v1/rendezvous/offer");
  ASSERT_EQ(offers.size(), 1u);
  const Json body = Json::parse(testing::body_of(offers[0]));
  // These are the keys of the sealed envelope, in the order they are sent; the command's own keys
  // are checked after the agent has opened it.
  EXPECT_EQ(keys_of(body["ciphertext"]),
            (std::vector<std::string>{"algorithm", "ciphertext", "ephemeralPublicKey", "nonce", "schema"}));
  const std::string plaintext = agent_->open(kDeviceId, body["ciphertext"]);
  // Rewriting the text compactly in Python changes nothing, so the command was sealed without
  // spaces.
  EXPECT_EQ(plaintext, python_compact(plaintext));
  EXPECT_EQ(keys_of(Json::parse(plaintext)), (std::vector<std::string>{"schema", "commandId", "repositoryId", "issuedAt",
                                                                        "expiresAt", "action", "path", "sources"}));
  EXPECT_EQ(Json::parse(plaintext)["commandId"], command->command_id);

  // When no random bytes can be had, the call must fail instead of returning a command with a
  // predictable identifier.
  struct FailingRandom final : relay::RandomSource {
    bool fill(std::span<std::uint8_t>) override { return false; }
  } broken;
  options.random = &broken;
  EXPECT_EQ(client(options).new_fleet_command(config_, "start-backup", std::nullopt, {}).error().message(),
            "Secure randomness is unavailable");
}

TEST_F(FleetExchange, TheAgentIsTheFirstVerifiedPeerOfThatIdentifier) {
  auto command = client().new_fleet_command(config_, "start-backup", std::nullopt, {});
  ASSERT_TRUE(command.ok());
  // The agent's real credential, and a copy whose signature is broken.
  const Json good = relay_->make_event({{"fromDeviceId", agent_->id()}, {"toDeviceId", kDeviceId},
                                        {"ciphertext", Json::object()}})["senderCredential"];
  Json broken = good;
  std::string signature = broken["signature"];
  // Swapping between 'A' and 'B' guarantees a real change, whatever the character was.
  signature[0] = signature[0] == 'A' ? 'B' : 'A';
  broken["signature"] = signature;

  // Builds a script of one answer whose peer list holds the given credentials in order. They are
  // taken by value so that each can be moved into the list.
  const auto peers_answer = [](std::vector<Json> credentials) {
    Json peers = Json::array();
    for (auto& c : credentials) peers.push_back(Json{{"credential", std::move(c)}});
    return Json::array({Json{{"json", Json{{"peers", peers}}}}});
  };
  // With the broken credential alone the agent counts as absent, and no separate signature error
  // is reported.
  relay_->script("api", "POST", "/v1/peers", peers_answer({broken}));
  EXPECT_EQ(client().send_fleet_command(config_, secrets_, agent_->id(), *command).error().message(),
            "The selected VYR Agent is not authorized for this repository");
  // The broken entry comes first and is passed over, so one bad peer does not hide a good one of
  // the same identifier behind it.
  relay_->script("api", "POST", "/v1/peers", peers_answer({broken, good}));
  EXPECT_TRUE(client().send_fleet_command(config_, secrets_, agent_->id(), *command).ok());

  // This agent is found among the peers but belongs to another repository, hence a different
  // refusal from the one for an agent that is not found.
  FakeAgent foreign(*relay_, "dev_agent_foreign_000000000", {{"repositoryId", "repo_other_0001"}});
  EXPECT_EQ(client().send_fleet_command(config_, secrets_, foreign.id(), *command).error().message(),
            "VYR fleet command exceeds repository authority");
  // The policy is for the right repository, so it is the recipient that causes the refusal. The
  // next test covers the opposite case.
  const auto policy = relay::safe_managed_policy(testing::kRepository, time::system_clock().now());
  EXPECT_EQ(client().send_agent_policy(config_, secrets_, foreign.id(), policy).error().message(),
            "VYR managed policy exceeds repository authority");
  // Of the four sends above only the one with the good credential reached the relay as an offer.
  EXPECT_EQ(logged("/v1/rendezvous/offer").size(), 1u);
}

TEST_F(FleetExchange, APolicyForAnotherRepositoryIsRefusedBeforeAnyRequest) {
  const auto now = time::system_clock().now();
  auto other = relay::safe_managed_policy("repo_other_0001", now);
  EXPECT_EQ(client().send_agent_policy(config_, secrets_, agent_->id(), other).error().message(),
            "VYR managed policy exceeds repository authority");
  // The check is local: not even the peer list was fetched. Registering devices in SetUp leaves no
  // entry in this log, so it shows the client's requests alone.
  EXPECT_TRUE(relay_->log().empty());

  const auto policy = relay::safe_managed_policy(testing::kRepository, now);
  ASSERT_TRUE(client().send_agent_policy(config_, secrets_, agent_->id(), policy).ok());
  const Json body = Json::parse(testing::body_of(logged("/v1/rendezvous/offer").at(0)));
  const std::string plaintext = agent_->open(kDeviceId, body["ciphertext"]);
  // The agent receives exactly the bytes the policy writer produces, not merely equal JSON.
  EXPECT_EQ(plaintext, *relay::write_managed_policy(policy));
  EXPECT_EQ(plaintext, python_compact(plaintext));
}

TEST_F(FleetExchange, APollReturnsAndAcknowledgesOnlyTheFirstMatchingResult) {
  const std::string note = "{\"schema\":\"vyr.agent-note.v1\"}";
  // Messages of another kind and results of other commands are passed over and stay queued: with
  // two events and the second awaited, one is left. A malformed result instead ends the poll with
  // an error before the awaited one behind it is reached, and nothing is acknowledged, so two are
  // left.
  const struct {
    const char* name;
    std::vector<std::string> plaintexts;
    std::string expected;  // the returned command, "" for none, else the error
    std::size_t left;      // events still queued afterwards
  } rows[] = {
      {"other command, then the awaited one", {result_text(kOther), result_text(kCommand)}, kCommand, 1},
      {"another kind of message, then the result", {note, result_text(kCommand)}, kCommand, 1},
      {"a malformed result ahead of the awaited one", {"{\"schema\":\"vyr.fleet-result.v1\"}", result_text(kCommand)},
       "VYR fleet result is malformed", 2},
      {"plaintext that is not JSON", {"not json", result_text(kCommand)}, "VYR fleet result is malformed", 2},
      {"two results of the command", {result_text(kCommand), result_text(kCommand, {{"status", "failed"}})},
       kCommand, 1},
      {"nothing awaited in the queue", {result_text(kOther), note}, "", 2},
      {"an empty queue", {}, "", 0},
  };
  std::vector<std::string> all;
  for (const auto& row : rows) all.insert(all.end(), row.plaintexts.begin(), row.plaintexts.end());
  // All rows are sealed in one go because each sealing run starts a Python process. next_sealed
  // then walks through the flat list, so the loop below must use the plaintexts in the order in
  // which they were gathered here.
  const Json sealed = seal_for_target(all);
  std::size_t next_sealed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the queue but keeps the request log, which the acknowledgement count after the loop
    // needs.
    relay_->order("/reset-queue", Json::object());
    stored_.clear();
    for (std::size_t i = 0; i < row.plaintexts.size(); ++i) enqueue_sealed(sealed[next_sealed++]);
    auto polled = client().poll_fleet_result(config_, secrets_, kCommand, 0, keep_);
    // Folds three outcomes into one string: the error sentence, the command of the returned
    // result, or "" when the poll succeeded without finding one.
    std::string got = !polled ? polled.error().message() : *polled ? (*polled)->result.command_id : "";
    EXPECT_EQ(got, row.expected);
    EXPECT_EQ(relay_->queue().size(), row.left);
    if (polled && *polled) {
      EXPECT_EQ((*polled)->result.status, "completed");  // the first of two
      ASSERT_EQ(stored_.size(), 1u);
      // The store was given the same result that the caller gets back.
      EXPECT_EQ(stored_[0].result, (*polled)->result);
    } else {
      EXPECT_TRUE(stored_.empty());
    }
  }
  // Counted over all rows: one acknowledgement for each of the three that return a result, none
  // for the errors or the empty polls.
  EXPECT_EQ(logged("/v1/rendezvous/ack").size(), 3u);

  // Any command: the first result, past a message of another kind.
  relay_->order("/reset-queue", Json::object());
  queue_from_agent({note, result_text(kOther), result_text(kCommand)});
  auto next = client().poll_next_fleet_result(config_, secrets_, 0, keep_);
  ASSERT_TRUE(next.ok() && *next);
  EXPECT_EQ((*next)->result.command_id, kOther);
  // Three events were queued and only the returned one is gone; the note ahead of it stays.
  EXPECT_EQ(relay_->queue().size(), 2u);

  // Refused before any request.
  relay_->reset();
  // One identifier is too short, one has the wrong prefix and one is empty.
  for (const std::string& id : {std::string("cmd"), std::string("xyz_0000000000000000000"), std::string()}) {
    EXPECT_EQ(client().poll_fleet_result(config_, secrets_, id, 0, keep_).error().message(),
              "VYR fleet result request is invalid");
  }
  // The identifier is good here, so the refusal is due to the wait of 26 seconds, which is over
  // the limit.
  EXPECT_EQ(client().poll_fleet_result(config_, secrets_, kCommand, 26, keep_).error().message(),
            "VYR fleet result request is invalid");
  EXPECT_EQ(client().poll_next_fleet_result(config_, secrets_, 26, keep_).error().message(),
            "VYR fleet result request is invalid");
  EXPECT_TRUE(relay_->log().empty());
}

TEST_F(FleetExchange, EachEventIsBoundToItsRecipientSenderAndKey) {
  // A second registered agent, which provides a genuine foreign credential, a foreign key and
  // another agent's identifier.
  FakeAgent second(*relay_, "dev_agent_second_0000000000");
  const std::string valid = result_text(kCommand);
  // The rows below refer to these by position: 0 is valid, 1 is sealed for another recipient, 2 is
  // not an object, 3 lacks a member, 4 names another repository, 5 names the second agent and 6
  // has an unknown key.
  Json messages = Json::array({{{"to", kDeviceId}, {"plaintext", valid}},
                               {{"to", "dev_someone_else_0000000000"}, {"plaintext", valid}},
                               {{"to", kDeviceId}, {"plaintext", "[1,2]"}},
                               {{"to", kDeviceId}, {"plaintext", result_text(kCommand, {{"message", "<drop>"}})}},
                               {{"to", kDeviceId}, {"plaintext", result_text(kCommand, {{"repositoryId", "repo_x_000001"}})}},
                               {{"to", kDeviceId}, {"plaintext", result_text(kCommand, {{"agentDeviceId", second.id()}})}},
                               {{"to", kDeviceId}, {"plaintext", result_text(kCommand, {{"extra", 1}})}}});
  // All are sealed to the target's real key, also number 1, so that there only the recipient
  // identifier bound into the record is wrong.
  const Json sealed = agent_->seal_all(target_encryption_key(), messages);
  // The reverse case: plaintext and recipient identifier are right, only the key belongs to
  // someone else.
  const Json for_another_key = agent_->seal_all(second.encryption_public_key(), Json::array({messages[0]}))[0];
  // This sentence covers records that do not open, a broken credential signature and a result of
  // another repository. The other one is for a credential that verifies but does not belong to an
  // agent of this tenant and repository.
  const std::string invalid = "VYR signed service response failed verification";
  const std::string unauthorized = "VYR fleet result sender is not an authorized agent";
  const struct {
    const char* name;
    Json event;
    std::string expected;  // "result", "none" or the error
  } rows[] = {
      {"valid", {{"ciphertext", sealed[0]}}, "result"},
      {"sealed for another recipient", {{"ciphertext", sealed[1]}}, invalid},
      {"sealed to another key", {{"ciphertext", for_another_key}}, invalid},
      {"event for another device", {{"ciphertext", sealed[0]}, {"toDeviceId", "dev_someone_else_0000000000"}},
       "VYR fleet result has an invalid recipient binding"},
      {"credential of another agent", {{"ciphertext", sealed[0]}, {"senderCredentialOf", second.id()}}, unauthorized},
      {"credential of another repository",
       {{"ciphertext", sealed[0]}, {"credentialSet", {{"repositoryId", "repo_other_0001"}}}}, unauthorized},
      {"credential of another tenant", {{"ciphertext", sealed[0]}, {"credentialSet", {{"tenantId", "tenant-2"}}}},
       unauthorized},
      {"credential of a target", {{"ciphertext", sealed[0]}, {"credentialSet", {{"role", "target"}}}}, unauthorized},
      {"plaintext not an object", {{"ciphertext", sealed[2]}}, "none"},
      {"result without a message", {{"ciphertext", sealed[3]}}, "VYR fleet result is malformed"},
      {"result of another repository", {{"ciphertext", sealed[4]}}, invalid},
      {"result naming another agent", {{"ciphertext", sealed[5]}},
       "VYR fleet result does not match its authenticated sender"},
      {"result with an unknown key", {{"ciphertext", sealed[6]}}, "VYR fleet result is malformed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json order = {{"fromDeviceId", agent_->id()}, {"toDeviceId", kDeviceId}};
    // The row's members are laid over the ordinary event, so a row can also replace "toDeviceId".
    // Changes by "credentialSet" lead to the authorization sentence and not the signature one, so
    // the relay signs the credential after applying them.
    order.update(row.event);
    auto event = relay::read_rendezvous_event(relay_->make_event(order));
    // The event must be readable in every row, so that the outcome compared below comes from
    // decode_fleet_result and not from the reader.
    ASSERT_TRUE(event.ok()) << event.error();
    auto decoded = client().decode_fleet_result(config_, secrets_, *event);
    // "none" is a success without a result: the message was opened and authenticated but is not a
    // fleet result.
    const std::string got = !decoded ? decoded.error().message() : *decoded ? "result" : "none";
    EXPECT_EQ(got, row.expected);
    if (decoded && *decoded) {
      // Writing the decoded result again gives the agent's text back byte for byte, null members
      // and key order included.
      EXPECT_EQ(*relay::write_fleet_result_compact(**decoded), python_compact(valid));
    }
  }
  // A broken sender signature.
  Json event = relay_->make_event({{"fromDeviceId", agent_->id()}, {"toDeviceId", kDeviceId}, {"ciphertext", sealed[0]}});
  std::string payload = event["senderCredential"]["payload"];
  // Here the signed payload is altered while its signature stays. The signature must be checked
  // before the payload is used, so the sentence is the one for a failed verification.
  payload[10] = payload[10] == 'A' ? 'B' : 'A';
  event["senderCredential"]["payload"] = payload;
  auto tampered = client().decode_fleet_result(config_, secrets_, *relay::read_rendezvous_event(event));
  EXPECT_EQ(tampered.error().message(), invalid);
}

TEST_F(FleetExchange, EventTimesComeBackCanonicalWithTheirOwnOffset) {
  // Fractions come out with no digits, or with three, six or nine: .000 vanishes, .5 becomes .500
  // and .1234 becomes .123400. The time is not converted to UTC: +05:30 stays as written, "Z"
  // turns into +00:00, and -00:00 keeps its sign.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.500+00:00"},
      {"2026-03-01t10:00:00.000z", "2026-03-01T10:00:00+00:00"},
      {"2026-03-01T10:00:00.1234+05:30", "2026-03-01T10:00:00.123400+05:30"},
      {"2026-03-01T01:00:00-08:00", "2026-03-01T01:00:00-08:00"},
      {"2026-03-01 10:00:00.000000001-00:00", "2026-03-01T10:00:00.000000001-00:00"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
  };
  Json pairs = Json::array();
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    auto got = canonical_event_created_at(in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, out);
    pairs.push_back({in, *got});
  }
  // Python's datetime reads the same instant and the same offset (to the
  // microsecond it keeps) from each pair.
  auto run = process::run_capture(
      {"/usr/bin/python3",
       {"-c",
        "import datetime,json,re,sys\n"
        "def read(t):\n"
        "  t = t.replace(' ', 'T').replace('t', 'T').replace('z', 'Z')\n"
        "  t = re.sub(r'(\\.\\d{6})\\d+', r'\\1', t)\n"
        "  return datetime.datetime.fromisoformat(t.replace('Z', '+00:00'))\n"
        "bad = [p for p in json.loads(sys.argv[1]) if p[0][:4] != '0000' and\n"
        "       (read(p[0]) != read(p[1]) or read(p[0]).utcoffset() != read(p[1]).utcoffset())]\n"
        "print(json.dumps(bad))",
        pairs.dump()},
       {},
       {}});
  ASSERT_TRUE(run.ok() && run->exit.success()) << (run.ok() ? run->err : run.error());
  // An empty list means that no pair disagreed. The row with year 0000 is left out by the script,
  // since Python's datetime starts at year 1; that row rests on the comparison above alone.
  EXPECT_EQ(run->out, "[]\n");
  // In turn: no time of day, no offset, nothing at all, and an offset hour of one digit.
  for (const char* bad : {"2026-03-01", "2026-03-01T10:00:00", "", "2026-03-01T10:00:00+5:30"}) {
    EXPECT_EQ(canonical_event_created_at(bad).error().message(), "VYR Fleet result event time is invalid");
  }
}

TEST_F(FleetExchange, AResultIsKeptBeforeItsEventIsAcknowledged) {
  queue_from_agent({result_text(kCommand)});
  // Stands for a store that cannot write. Its error must reach the caller with its kind intact,
  // and the poll must stop before the acknowledgement.
  const FleetResultStore refuse = [](const PolledFleetResult&) -> Result<void, TargetError> {
    return err(TargetError::storage("disk full"));
  };
  auto failed = client().poll_fleet_result(config_, secrets_, kCommand, 0, refuse);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), TargetError::Kind::Storage);
  EXPECT_TRUE(logged("/v1/rendezvous/ack").empty());
  // Still queued, so the result is delivered again by the next poll and is not lost.
  EXPECT_EQ(relay_->queue().size(), 1u);

  // The id has to be read now, because the successful poll below removes the event from the queue.
  const std::string event_id = relay_->queue()[0]["id"];
  auto again = client().poll_fleet_result(config_, secrets_, kCommand, 3, keep_);
  ASSERT_TRUE(again.ok() && *again);
  EXPECT_EQ(stored_.size(), 1u);
  // back() picks the second poll; the first one, with a wait of 0, is in the log too.
  EXPECT_EQ(testing::body_of(logged("/v1/rendezvous/poll").back()), "{\"waitSeconds\":3}");
  const auto acks = logged("/v1/rendezvous/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(testing::body_of(acks[0]), "{\"eventIds\":[\"" + event_id + "\"]}");
  // 19 characters of date and time plus 6 of offset make 25, so the length also shows that there
  // is no fraction.
  EXPECT_EQ(stored_[0].received_at.size(), 25u);  // canonical, "+00:00"
  EXPECT_TRUE(relay_->queue().empty());
}

// The history a poller keeps: one line per command, merged by commandId.
void merge_into(const fs::path& file, const PolledFleetResult& polled) {
  // A missing file counts as an empty history, so the first result needs no special case.
  std::string text = fs::exists(file) ? test_support::read_file(file) : "{}";
  Json history = Json::parse(text);
  // Keyed by command, so a result that is delivered twice overwrites its entry and does not add a
  // second one.
  history[polled.result.command_id] = polled.received_at;
  // The new text goes to a neighbouring file that is then renamed over the old one. The rename
  // replaces it in one step, so a poller killed at any moment leaves either the old history or the
  // new one, never half a file.
  test_support::write_file(file.string() + ".tmp", history.dump());
  fs::rename(file.string() + ".tmp", file);
}

TEST_F(FleetExchange, APollerKilledBeforeTheAcknowledgementHasKeptTheResult) {
  test_support::TempDir dir;
  const fs::path history = dir.path() / "history.json";
  queue_from_agent({result_text(kCommand)});
  // The relay holds the acknowledgement long enough for the poller to die.
  relay_->script("connect", "POST", "/v1/rendezvous/ack", Json::array({{{"delayMs", 20000}, {"json", {}}}}));
  // Made before the fork, so that the child and the parent each have the same client to poll with.
  const TargetClient c = client();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The history goes to disk because the child has its own copy of memory: nothing it put into
    // stored_ would be visible to the parent.
    auto polled = c.poll_fleet_result(config_, secrets_, kCommand, 0, [&](const PolledFleetResult& r) {
      merge_into(history, r);
      return Result<void, TargetError>();
    });
    ::_exit(polled.ok() ? 0 : 1);
  }
  // Wait until the acknowledgement has reached the relay, then kill.
  bool seen = false;
  // Up to 1000 rounds of 10 ms, about 10 seconds, well under the 20 seconds for which the relay
  // holds its answer. The child is thus still waiting for that answer when it is killed.
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = !logged("/v1/rendezvous/ack").empty();
    if (!seen) ::usleep(10'000);
  }
  ::kill(child, SIGKILL);
  // The child is killed and reaped before the first assertion, so a failing test leaves no process
  // behind.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(seen);
  // True only if the signal ended the child; had the poll returned first, it would have left
  // through _exit.
  EXPECT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(history));
  // Together with the existing history this fixes the order: the result was already on disk while
  // its event was still unacknowledged.
  EXPECT_EQ(relay_->queue().size(), 1u);

  // The same event arrives a second time. The scripted delay was used up by the child's
  // acknowledgement, so this one is answered at once.
  auto again = c.poll_fleet_result(config_, secrets_, kCommand, 0, [&](const PolledFleetResult& r) {
    merge_into(history, r);
    return Result<void, TargetError>();
  });
  ASSERT_TRUE(again.ok() && *again);
  // One entry after two deliveries, thanks to the merge by command.
  EXPECT_EQ(Json::parse(test_support::read_file(history)).size(), 1u);
  EXPECT_TRUE(relay_->queue().empty());
}

}  // namespace
}  // namespace vyr::client
