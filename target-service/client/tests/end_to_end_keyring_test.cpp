// One target's life against the fake relay with its identity in a real
// Secret Service (the binary runs in a private D-Bus session): enrolment,
// presence, the repository secret offered to a waiting agent, a fleet
// command sent and its result polled, kept and acknowledged. Python checks
// the bytes on the wire and the keys in the store.
#include "exchange_suite.hpp"
#include "vyr/platform/keyring_secret_store.hpp"

namespace vyr::client {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeAgent;

std::string python(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = process::run_capture({"/usr/bin/python3", argv, {}, {}});
  EXPECT_TRUE(run.ok() && run->exit.success()) << (run.ok() ? run->err : run.error());
  return run.ok() ? run->out : std::string();
}

TEST(EndToEnd, EnrolAnnounceProvisionCommandAndPollWithTheSystemKeyring) {
  testing::FakeRelay relay;
  relay.binding("tenant-e2e", "repo_e2e_000001");
  platform::KeyringSecretStore keyring;
  TargetSecretStore store(keyring);
  store.clear();
  test_support::TempDir dir;
  const fs::path config_path = dir.path() / "state" / "config.json";
  const fs::path repository = dir.path() / "repository";

  auto pin = TargetClient::load_trust(relay.pin_file());
  ASSERT_TRUE(pin.ok());
  ClientOptions options;
  options.ca_file = relay.ca_file();
  auto made = TargetClient::create(relay.api_origin() + "/", relay.connect_origin() + "/", *pin, options);
  ASSERT_TRUE(made.ok());
  const TargetClient& client = *made;

  const std::string invitation = "inv_end_to_end_" + std::string(33, 'q');
  auto enrolled = client.enroll(invitation, repository, store, config_path);
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();

  // Exactly three requests; the enrolment body is Python's compact form.
  const Json log = relay.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/v1/directory");
  EXPECT_EQ(log[1]["path"], "/v1/compatibility");
  EXPECT_EQ(log[2]["path"], "/v1/enroll");
  EXPECT_EQ(testing::body_of(log[2]),
            python("import json,sys\n"
                   "print(json.dumps({'encryptionPublicKey': sys.argv[1], 'invitation': sys.argv[2],"
                   " 'platform': 'macos', 'role': 'target', 'signingPublicKey': sys.argv[3]},"
                   " separators=(',', ':')), end='')",
                   {enrolled->encryption_public_key, invitation, enrolled->signing_public_key}));

  auto saved = config::load(config_path);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->tenant_id, "tenant-e2e");
  EXPECT_EQ(saved->repository_id, "repo_e2e_000001");
  EXPECT_EQ(saved->device_id.rfind("dev_", 0), 0u);
  EXPECT_EQ(saved->api_origin, relay.api_origin());
  EXPECT_EQ(saved->connect_origin, relay.connect_origin());
  EXPECT_EQ(saved->service_key_id, "svc-test-1");
  EXPECT_EQ(saved->repository_path, repository);
  EXPECT_TRUE(time::parse_rfc3339(saved->enrolled_at).ok());
  EXPECT_EQ(saved->enrolled_at.substr(saved->enrolled_at.size() - 6), "+00:00");
  for (const char* sub : {"objects", "commits", "staging"}) EXPECT_TRUE(fs::is_directory(repository / sub)) << sub;

  // The public halves of what the Secret Service holds, derived by Python.
  const std::string halves = python(
      "import base64,sys,secretstorage\n"
      "from cryptography.hazmat.primitives import serialization as s\n"
      "from cryptography.hazmat.primitives.asymmetric import ed25519, x25519\n"
      "c = secretstorage.dbus_init()\n"
      "items = {i.get_attributes()['username']: i.get_secret() for i in\n"
      "         secretstorage.get_default_collection(c).search_items({'service': sys.argv[1]})}\n"
      "raw = (s.Encoding.Raw, s.PublicFormat.Raw)\n"
      "e = lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()\n"
      "print(e(ed25519.Ed25519PrivateKey.from_private_bytes(items['device-signing-seed']).public_key()"
      ".public_bytes(*raw)),\n"
      "      e(x25519.X25519PrivateKey.from_private_bytes(items['device-encryption-secret']).public_key()"
      ".public_bytes(*raw)), len(items['repository-root-secret']))",
      {store.service()});
  EXPECT_EQ(halves, saved->signing_public_key + " " + saved->encryption_public_key + " 32\n");

  // Presence, as the fake verified it.
  ASSERT_TRUE(client.announce(*saved, store).ok());
  const Json presence = relay.log().back();
  EXPECT_EQ(presence["verdict"], "valid");
  EXPECT_EQ(testing::body_of(presence),
            python("import json,sys\nprint(json.dumps({'capabilities': json.loads(sys.argv[1]), 'endpoints': []},"
                   " separators=(',', ':')), end='')",
                   {Json(target_presence_capabilities()).dump()}));

  // A waiting agent receives the root secret.
  FakeAgent agent(relay, "dev_agent_end_to_end_000000",
                  {{"tenantId", "tenant-e2e"}, {"repositoryId", "repo_e2e_000001"}});
  relay.set_presence(agent.id(), {{"deviceId", agent.id()},
                                  {"capabilities", {"awaiting-repository-key-v1"}},
                                  {"endpoints", Json::array()},
                                  {"updatedAt", "2026-03-01T10:00:00Z"},
                                  {"expiresAt", "2999-01-01T00:00:00Z"}});
  auto offered = client.provision_waiting_agents(*saved, store);
  ASSERT_TRUE(offered.ok()) << offered.error().message();
  EXPECT_EQ(*offered, 1u);
  Json queue = relay.queue();
  ASSERT_EQ(queue.size(), 1u);
  const Json offer = Json::parse(agent.open(saved->device_id, queue[0]["ciphertext"]));
  std::vector<std::string> keys;
  for (auto it = offer.begin(); it != offer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"issuedAt", "repositoryId", "repositorySecret", "schema"}));
  auto root = store.repository();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*base64url::decode(offer["repositorySecret"].get<std::string>()),
            std::vector<std::uint8_t>(root->bytes().begin(), root->bytes().end()));
  relay.order("/reset-queue", Json::object());

  // A fleet command, opened by the agent as its writer wrote it.
  auto command = client.new_fleet_command(*saved, "set-sources", std::nullopt, {"/Users/a", "/Users/b"});
  ASSERT_TRUE(command.ok());
  ASSERT_TRUE(client.send_fleet_command(*saved, store, agent.id(), *command).ok());
  queue = relay.queue();
  ASSERT_EQ(queue.size(), 1u);
  const std::string plaintext = agent.open(saved->device_id, queue[0]["ciphertext"]);
  EXPECT_EQ(plaintext, *relay::write_fleet_command(*command));
  EXPECT_EQ(plaintext, python("import json,sys\nprint(json.dumps(json.loads(sys.argv[1]), separators=(',', ':')),"
                              " end='')",
                              {plaintext}));
  relay.order("/reset-queue", Json::object());

  // The agent's sealed result comes back, is kept, then acknowledged.
  Json result = {{"schema", "vyr.fleet-result.v1"}, {"commandId", command->command_id},
                 {"repositoryId", "repo_e2e_000001"}, {"agentDeviceId", agent.id()},
                 {"targetDeviceId", saved->device_id}, {"completedAt", "2026-03-01T10:00:00Z"},
                 {"action", "set-sources"}, {"status", "completed"}, {"message", "Sources set."},
                 {"activeBackup", false}, {"currentVersion", "0.4.0"}, {"latestVersion", nullptr},
                 {"updateAvailable", false}, {"autonomousUpdateReady", false}, {"permissionReady", true},
                 {"inaccessibleSources", Json::array()}, {"configuredSources", {"/Users/a", "/Users/b"}},
                 {"directories", Json::array()}, {"lastContactAt", nullptr}, {"lastBackupAt", nullptr},
                 {"lastError", nullptr}};
  const Json sealed = agent.seal(saved->encryption_public_key, saved->device_id, result.dump());
  relay.enqueue({{"fromDeviceId", agent.id()}, {"toDeviceId", saved->device_id}, {"ciphertext", sealed},
                 {"createdAt", "2026-03-01T10:00:01.5Z"}});
  std::vector<PolledFleetResult> kept;
  auto polled = client.poll_fleet_result(*saved, store, command->command_id, 0,
                                         [&](const PolledFleetResult& r) -> Result<void, TargetError> {
                                           EXPECT_EQ(relay.queue().size(), 1u);  // not yet acknowledged
                                           kept.push_back(r);
                                           return {};
                                         });
  ASSERT_TRUE(polled.ok()) << polled.error().message();
  ASSERT_TRUE(*polled);
  EXPECT_EQ((*polled)->result.configured_sources, (std::vector<std::string>{"/Users/a", "/Users/b"}));
  EXPECT_EQ((*polled)->received_at, "2026-03-01T10:00:01.500+00:00");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].result, (*polled)->result);
  EXPECT_TRUE(relay.queue().empty());
  for (const auto& entry : relay.log()) {
    EXPECT_TRUE(entry["verdict"] == "valid" || entry["verdict"] == "unsigned") << entry.dump();
  }

  store.clear();
}

}  // namespace
}  // namespace vyr::client
