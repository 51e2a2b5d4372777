// The command table and the router: names, arguments, where bodies run, how
// they answer, and the commands whose bodies have not landed.
#include <deque>
#include <map>
#include <thread>

#include "shell_support.hpp"
#include "vyr/test_support/scoped_env.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/state_file.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/shell/ipc_router.hpp"
#include "vyr/shell/remote_host.hpp"

namespace shell_test {
namespace {

using shell::ArgKind;
using shell::Runs;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added. The line after it only serves values outside the enumeration.
std::string kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::text: return "text";
    case ArgKind::text_or_null: return "text?";
    case ArgKind::text_list: return "list";
    case ArgKind::boolean: return "bool";
    case ArgKind::whole_number: return "whole";
  }
  return "?";
}

// Turns a row into one line of text, so a change in the table shows up as a readable difference.
// Each argument brings its own leading blank, so a row without arguments ends in "|", as in
// "cancel_active_job | task | state |".
std::string describe(const shell::CommandRow& r) {
  std::string s = r.name + " | " + (r.runs == Runs::direct ? "direct" : r.runs == Runs::task ? "task" : "remote") +
                  " | " + (r.takes_handle ? "handle" : "") + (r.takes_handle && r.takes_state ? "," : "") +
                  (r.takes_state ? "state" : "") + " |";
  for (const auto& a : r.args) s += " " + std::string(a.key) + ":" + kind_name(a.kind);
  return s;
}

TEST(CommandTable, HoldsTheThirtyNineRowsInOrder) {
  // Rows are sorted by name and their arguments stand in the order they are checked. A new command
  // needs its line at the right place here, with its kinds in the short forms of kind_name.
  const std::vector<std::string> expected = {
      "add_source | direct | state | source:text",
      "cancel_active_job | task | state |",
      "compare_snapshots | task | handle,state | olderSnapshotId:text newerSnapshotId:text",
      "configure_cloud_replica | task | handle,state | endpoint:text region:text bucket:text prefix:text "
      "accessKey:text secretAccessKey:text sessionToken:text?",
      "configure_remote_replica | remote | handle | destination:text",
      "configure_repository | task | handle,state | destination:text password:text",
      "configure_secondary_repository | task | handle,state | destination:text",
      "create_remote_agent_invitation | remote | handle |",
      "disconnect_cloud_replica | direct | state |",
      "disconnect_secondary_repository | direct | state |",
      "enroll_remote_target | remote | handle | invitation:text destination:text",
      "execute_agent_fleet_command | remote | handle | agentDeviceId:text action:text path:text? sources:list",
      "export_device_manifest | task | handle,state | destination:text",
      "export_diagnostics | task | handle,state | destination:text",
      "export_recovery_kit | direct | state | destination:text",
      "export_recovery_report | task | handle,state | destination:text",
      "get_dashboard | task | handle,state |",
      "get_remote_target_status | remote | handle |",
      "list_remote_snapshot_entries | remote | handle | commitId:text relativePath:text",
      "list_remote_snapshots | remote | handle |",
      "list_snapshot_entries | task | handle,state | snapshotId:text relativePath:text",
      "remove_source | direct | state | source:text",
      "restart_after_update | direct | handle | expectedVersion:text",
      "restore_remote_snapshot | remote | handle | commitId:text? destination:text",
      "restore_remote_snapshot_entry | remote | handle | commitId:text relativePath:text destination:text",
      "restore_snapshot | task | handle,state | snapshotId:text destination:text",
      "restore_snapshot_entry | task | handle,state | snapshotId:text relativePath:text destination:text",
      "run_backup | task | handle,state |",
      "send_safe_agent_policy | remote | handle |",
      "set_business_profile | direct | state | organizationName:text",
      "set_policy | task | handle,state | preset:text exclusions:list",
      "set_schedule | task | handle,state | enabled:bool intervalMinutes:whole verifyAfterBackup:bool",
      "start_production_profile | task | handle,state |",
      "sync_cloud_replica | task | handle,state |",
      "sync_remote_replica | remote | handle |",
      "sync_remote_target | remote | handle |",
      "sync_secondary_repository | task | handle,state |",
      "verify_latest | task | handle,state |",
      "verify_remote_snapshot | remote | handle | commitId:text?",
  };
  std::vector<std::string> actual;
  for (const auto& r : shell::command_table()) {
    actual.push_back(describe(r));
    EXPECT_TRUE(r.body) << r.name;
    // Holds in both directions: a remote row must bring a sentence for work that is lost, and a
    // direct or task row must not have one.
    EXPECT_EQ(r.runs == Runs::remote, !r.lost_sentence.empty()) << r.name;
  }
  EXPECT_EQ(actual, expected);
}

// A registered AppState over a temporary data folder and the engine stand-in.
struct Fixture : ::testing::Test {
  TempDir dir;
  TestApp host;
  test_support::ScopedEnv env;
  platform::FixedKeyringProbe keyring{true};
  platform::MemorySecretStore secrets{true};
  std::shared_ptr<core::AppState> state;
  std::unique_ptr<shell::IpcRouter> router;

  void SetUp() override {
    // The stand-in keeps the passphrase in a file that stands for the keyring.
    env.set("VYR_FAKE_KOPIA_KEYRING", (dir / "keyring.json").string());
    core::DesktopServices services;
    // The state works on the fixture's own store, so a test can count afterwards which secrets are
    // left.
    services.secret_store = &secrets;
    state = std::make_shared<core::AppState>(core::AppPaths::under(dir / "data", dir / "cache"), core::AppConfig{},
                                             bin_dir() / "kopia", time::system_clock(), keyring, services);
    fs::create_directories(dir / "data" / "kopia");
    // Commands that take the state are given the registered one, so it is registered before a test
    // makes its first call.
    host.app().register_state(state);
    // Built without a table of its own, so it serves the product's rows.
    router = std::make_unique<shell::IpcRouter>(host.app());
  }

  // Sends one command the way the page does and waits for its answer, so a task looks like a plain
  // function call to the test. The body has to be valid JSON, because the parsed value is used
  // right after the check.
  shell::IpcAnswer call(const std::string& name, const std::string& body) {
    Awaited a;
    auto parsed = json::parse_strict(body);
    EXPECT_TRUE(parsed) << body;
    shell::serve_ipc(host.app(), *router, name, std::move(*parsed), a.responder);
    return a.get();
  }
};

using Router = Fixture;

TEST_F(Router, RefusesNamesThatDifferByABlankOrLetterCase) {
  // Names are compared exactly, with no trimming and no change of case. The empty name is refused
  // like the others and leaves two blanks in its sentence.
  for (const std::string& name : std::vector<std::string>{"get_dashboard ", "Get_dashboard", "GET_DASHBOARD", " get_dashboard", ""}) {
    Awaited a;
    // handle only reports that it does not know the name; the "not found" sentence comes from
    // serve_ipc, which is why both are tried.
    EXPECT_FALSE(router->handle(name, json::Json::object(), a.responder)) << name;
    EXPECT_EQ(call(name, "{}").payload, "Command " + name + " not found");
  }
}

// Whole numbers are what Python's json reads as an int from 0 to 2^64 - 1;
// the reason's wording past the colon is ours and not asserted.
TEST_F(Router, WholeNumbersAreWhatPythonReadsAsIntegersInRange) {
  const std::string prefix = "invalid args `intervalMinutes` for command `set_schedule`:";
  // The edges are 18446744073709551615, which is 2^64 - 1 and passes, and the number after it,
  // which does not. "-0" is the integer 0 to Python, while "5.0", "1e3" and "1E0" are floats
  // however whole they look.
  const std::vector<std::string> literals = {"-5",   "7.5", "5.0",  "1e3",    "5",   "0",
                                             "18446744073709551615", "18446744073709551616", "-0", "1E0",
                                             "-18446744073709551617", "true", "\"5\"", "null"};
  // The test is on the exact type because Python's bool is a kind of int: with isinstance, true
  // would count as a whole number.
  std::vector<std::string> args = {"-c",
                                   "import json,sys\n"
                                   "for a in sys.argv[1:]:\n"
                                   "  v=json.loads(a)\n"
                                   "  print('int' if type(v) is int and 0<=v<2**64 else 'no')"};
  args.insert(args.end(), literals.begin(), literals.end());
  const std::string verdicts = run_tool("/usr/bin/python3", args);
  // Python prints one verdict per line in the order of the literals, so both lists are walked
  // together. For "no\nno\n" the first line ends at 2 and the next one starts at 3.
  std::size_t at = 0;
  for (const std::string& literal : literals) {
    const std::size_t end = verdicts.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const bool whole = verdicts.substr(at, end - at) == "int";
    at = end + 1;
    // The literal goes in as raw text, so the router's parser sees exactly the spelling that
    // Python judged.
    const auto answer =
        call("set_schedule", "{\"enabled\":true,\"intervalMinutes\":" + literal + ",\"verifyAfterBackup\":false}");
    EXPECT_FALSE(answer.ok);
    // The accepted literals are 5, 0, -0 and 2^64 - 1: the first three lie below 15 minutes, the
    // last far above the 10080 minutes of 7 days. The range sentence therefore proves that the
    // argument itself was taken.
    if (whole) {
      // Reached the body, which refuses each of them as out of range.
      EXPECT_EQ(answer.payload, "Choose an interval between 15 minutes and 7 days.") << literal;
    } else {
      EXPECT_EQ(answer.payload.substr(0, prefix.size()), prefix) << literal;
      // true and null are left out because such words may belong to the reason's own wording. The
      // search starts after the prefix, so the fixed part of the sentence cannot cause a match.
      if (literal != "true" && literal != "null") {
        EXPECT_EQ(answer.payload.find(literal, prefix.size()), std::string::npos)
            << "the reason repeats the value: " << answer.payload;
      }
    }
  }
}

TEST_F(Router, TakesEachKindAsTheTableSays) {
  struct Case {
    const char* command;
    const char* body;
    const char* answer;  // exact, or up to the colon when it ends in ':'
  };
  // An absent key and null are the same for "text?", but a number is refused. An empty text counts
  // as present: with "prefix" empty the call reaches the body, which objects to the keys, and
  // without it the router refuses. In set_schedule the wrong "enabled" is reported although the
  // interval 5 would be refused too, because the body never runs.
  const Case cases[] = {
      {"add_source", "{}", "invalid args `source` for command `add_source`: command add_source missing required key source"},
      {"add_source", "{\"source\":7}", "invalid args `source` for command `add_source`:"},
      {"add_source", "[\"/x\"]", "invalid args `source` for command `add_source`:"},
      {"verify_remote_snapshot", "{}", shell::kRemoteNotAvailable},
      {"verify_remote_snapshot", "{\"commitId\":null}", shell::kRemoteNotAvailable},
      {"verify_remote_snapshot", "{\"commitId\":5}", "invalid args `commitId` for command `verify_remote_snapshot`:"},
      {"configure_cloud_replica",
       "{\"endpoint\":\"e\",\"region\":\"r\",\"bucket\":\"b\",\"prefix\":\"\",\"accessKey\":\"a\",\"secretAccessKey\":\"s\"}",
       "Enter a valid S3 access key and secret key."},
      {"configure_cloud_replica",
       "{\"endpoint\":\"e\",\"region\":\"r\",\"bucket\":\"b\",\"accessKey\":\"a\",\"secretAccessKey\":\"s\"}",
       "invalid args `prefix` for command `configure_cloud_replica`: command configure_cloud_replica missing "
       "required key prefix"},
      {"execute_agent_fleet_command", "{\"agentDeviceId\":\"d\",\"action\":\"a\",\"sources\":[\"x\",3]}",
       "invalid args `sources` for command `execute_agent_fleet_command`:"},
      {"execute_agent_fleet_command", "{\"agentDeviceId\":\"d\",\"action\":\"a\",\"sources\":[]}",
       shell::kRemoteNotAvailable},
      {"set_schedule", "{\"enabled\":1,\"intervalMinutes\":5,\"verifyAfterBackup\":true}",
       "invalid args `enabled` for command `set_schedule`:"},
      // The first argument that cannot be taken decides.
      {"restore_snapshot_entry", "{\"relativePath\":4}",
       "invalid args `snapshotId` for command `restore_snapshot_entry`: command restore_snapshot_entry missing "
       "required key snapshotId"},
      // Extra keys are ignored.
      {"sync_cloud_replica", "{\"unexpected\":[1,2]}", "Connect an S3-compatible cloud replica first."},
  };
  for (const Case& c : cases) {
    const auto answer = call(c.command, c.body);
    const std::string want = c.answer;
    EXPECT_FALSE(answer.ok);
    // A closing colon means that the reason after it is free, so only that many characters are
    // compared. The answers in the table must not be empty, since back() needs a character.
    if (want.back() == ':') {
      EXPECT_EQ(answer.payload.substr(0, want.size()), want) << c.body;
    } else {
      EXPECT_EQ(answer.payload, want) << c.body;
    }
  }
}

// A wrong type names the JSON kind found, never the value (passwords,
// secrets and invitations travel as arguments).
TEST_F(Router, ArgumentErrorsNeverCarryTheValue) {
  const std::string marker = "MARKER-7c1f-secret";
  // The marker sits once in a list and once in an object where a text is expected, so an error
  // that printed the value it found would show it.
  for (const std::string& body : std::vector<std::string>{"{\"destination\":\"/x\",\"password\":[\"" + marker + "\"]}",
                                 "{\"destination\":{\"x\":\"" + marker + "\"},\"password\":\"p\"}"}) {
    const auto answer = call("configure_repository", body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload.find(marker), std::string::npos) << answer.payload;
  }
}

TEST_F(Router, DirectCommandsAnswerBeforeHandleReturns) {
  fs::create_directories(dir / "folder");
  Awaited a;
  ASSERT_TRUE(router->handle("add_source", {{"source", (dir / "folder").string()}}, a.responder));
  // Asked before get(), which would wait: a direct command must have its answer by the time handle
  // returns, and a body moved to a task could fail here.
  ASSERT_TRUE(a.ready());
  const auto answer = a.get();
  EXPECT_TRUE(answer.ok) << answer.payload;
  // The path is compared in canonical form, since the stored source is the resolved folder and the
  // temporary one may lie behind a link.
  EXPECT_EQ(answer.payload, json::to_compact(json::Json::array({fs::canonical(dir / "folder").string()})));
  // Reads the state file back to show that the source was saved to disk and not only added in
  // memory.
  auto stored = core::load_config(state->state_file_path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->sources.size(), 1u);
}

TEST(Responder, AnswersOnceAndAnswersWhenDropped) {
  std::vector<shell::IpcAnswer> delivered;
  {
    // Copies share one answer: the first call delivers it, and a later one through any copy
    // returns false and delivers nothing. When both go out of scope no second answer follows.
    shell::Responder r([&](shell::IpcAnswer a) { delivered.push_back(std::move(a)); });
    shell::Responder copy = r;
    EXPECT_TRUE(r.answer(shell::IpcAnswer::null_result()));
    EXPECT_FALSE(copy.answer(shell::IpcAnswer::failure("again")));
    EXPECT_TRUE(copy.answered());
  }
  {
    // The last holder goes without having answered, so the responder sends a failure itself.
    // Otherwise the page would wait for ever.
    shell::Responder dropped([&](shell::IpcAnswer a) { delivered.push_back(std::move(a)); });
  }
  // Two answers from two blocks: neither the refused "again" nor the end of the first block added
  // one.
  ASSERT_EQ(delivered.size(), 2u);
  // json() is what reaches the page: an empty result becomes null, and a failure becomes its
  // sentence as a quoted JSON string.
  EXPECT_EQ(delivered[0].json(), "null");
  EXPECT_FALSE(delivered[1].ok);
  EXPECT_EQ(delivered[1].json(), "\"Vyr could not complete that operation.\"");
}

TEST_F(Router, AThrowingBodyAnswersOneSentence) {
  // The exception's text must not reach the page; the exact comparison below would show it.
  auto thrower = [](shell::App&, core::AppState*, shell::Args&) -> shell::IpcAnswer {
    throw std::runtime_error("secret detail");
  };
  // One row for each way a body can run. The sixth field is the sentence for lost work: it is
  // empty for the two local rows, which fall back to the common sentence, while the remote row
  // answers with its own.
  std::vector<shell::CommandRow> table = {
      {"local_direct", Runs::direct, false, true, {}, {}, thrower},
      {"local_task", Runs::task, true, true, {}, {}, thrower},
      {"remote_task", Runs::remote, true, false, {}, "VYR remote browser stopped unexpectedly.", thrower},
  };
  shell::IpcRouter own(host.app(), table);
  const std::pair<const char*, const char*> expected[] = {
      {"local_direct", shell::kUnansweredSentence},
      {"local_task", shell::kUnansweredSentence},
      {"remote_task", "VYR remote browser stopped unexpectedly."},
  };
  for (const auto& [name, sentence] : expected) {
    Awaited a;
    // handle returns true even for the direct row, whose body throws during the call: the
    // exception must not get out to the caller.
    ASSERT_TRUE(own.handle(name, json::Json::object(), a.responder));
    const auto answer = a.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.payload, sentence);
  }
}

// Each call starts its own task; the second backup waits for the operation
// lock and runs after the first.
TEST_F(Router, TwoBackupsRunInTurn) {
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "folder");
  write_file(dir / "folder" / "a.txt", "hello");
  ASSERT_TRUE(call("configure_repository",
                   "{\"destination\":\"" + (dir / "drive").string() + "\",\"password\":\"correct horse battery\"}")
                  .ok);
  ASSERT_TRUE(call("add_source", "{\"source\":\"" + (dir / "folder").string() + "\"}").ok);

  // Slows the engine's "snapshot create" by 400 ms, so the first backup is still running when the
  // second is asked for. The rule is set only after the repository and the source are in place.
  write_file(dir / "rules.jsonl", "{\"words\":\"snapshot create\",\"delayMs\":400}\n");
  env.set("VYR_FAKE_KOPIA_RULES", (dir / "rules.jsonl").string());
  Awaited first;
  Awaited second;
  ASSERT_TRUE(router->handle("run_backup", json::Json::object(), first.responder));
  ASSERT_TRUE(router->handle("run_backup", json::Json::object(), second.responder));
  // Guards the test itself: had the first backup already finished, the two could not have competed
  // for the lock.
  EXPECT_FALSE(first.ready());
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_TRUE(a.ok) << a.payload;
  EXPECT_TRUE(b.ok) << b.payload;

  auto stored = core::load_config(state->state_file_path);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->activity.size(), 2u);
  // Activity is kept newest first, so index 0 is the backup that ran second.
  const auto& newer = stored->activity[0];
  const auto& older = stored->activity[1];
  EXPECT_EQ(newer.status, "completed");
  EXPECT_EQ(older.status, "completed");
  ASSERT_TRUE(older.ended_at);
  auto ended = time::parse_rfc3339(*older.ended_at);
  auto started = time::parse_rfc3339(newer.started_at);
  ASSERT_TRUE(ended && started);
  // The times are parsed before they are compared, and equal ones are allowed, because the second
  // backup may start in the same instant the first one ends.
  EXPECT_LE(*ended, *started);
}

// A recovery point browsed, compared with itself and restored through the
// dispatch: each answer is the core's JSON or its sentence.
TEST_F(Router, BrowsesComparesAndRestoresRecoveryPoints) {
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "folder/sub");
  fs::create_directories(dir / "out");
  write_file(dir / "folder/sub/a.txt", "hello");
  ASSERT_TRUE(call("configure_repository",
                   "{\"destination\":\"" + (dir / "drive").string() + "\",\"password\":\"correct horse battery\"}")
                  .ok);
  ASSERT_TRUE(call("add_source", "{\"source\":\"" + (dir / "folder").string() + "\"}").ok);
  const auto backup = call("run_backup", "{}");
  ASSERT_TRUE(backup.ok) << backup.payload;
  // run_backup answers with a list of records; the one source gives one record, and its id is used
  // by each call that follows.
  const std::string id = json::Json::parse(backup.payload).at(0).at("id");

  const auto listed = call("list_snapshot_entries", "{\"snapshotId\":\"" + id + "\",\"relativePath\":\"sub\"}");
  ASSERT_TRUE(listed.ok) << listed.payload;
  const auto entries = json::Json::parse(listed.payload);
  ASSERT_EQ(entries.size(), 1u);
  // The path is counted from the top of the recovery point and not from the folder that was
  // listed, so it can be passed on to restore_snapshot_entry as it is.
  EXPECT_EQ(entries[0].at("relativePath"), "sub/a.txt");
  EXPECT_EQ(entries[0].at("kind"), "file");
  // A step up out of the recovery point is refused by the path check, so no listing comes back.
  const auto bad = call("list_snapshot_entries", "{\"snapshotId\":\"" + id + "\",\"relativePath\":\"..\"}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload, "The selected snapshot path is not valid.");

  const auto compared =
      call("compare_snapshots", "{\"olderSnapshotId\":\"" + id + "\",\"newerSnapshotId\":\"" + id + "\"}");
  ASSERT_TRUE(compared.ok) << compared.payload;
  // The payload is compared as text, which also fixes the order of the keys.
  EXPECT_EQ(compared.payload, "{\"olderSnapshotId\":\"" + id + "\",\"newerSnapshotId\":\"" + id +
                                  "\",\"summary\":\"No content changes between the latest two recovery points.\"}");

  const auto whole = call("restore_snapshot", "{\"snapshotId\":\"" + id + "\",\"destination\":\"" +
                                                  (dir / "out").string() + "\"}");
  ASSERT_TRUE(whole.ok) << whole.payload;
  // The answer is the folder the restore made, so the file is looked for under it with its
  // relative path.
  const std::string folder = json::Json::parse(whole.payload);
  EXPECT_EQ(read_file(fs::path(folder) / "sub/a.txt"), "hello");
  const auto one = call("restore_snapshot_entry", "{\"snapshotId\":\"" + id +
                                                      "\",\"relativePath\":\"sub/a.txt\",\"destination\":\"" +
                                                      (dir / "out").string() + "\"}");
  ASSERT_TRUE(one.ok) << one.payload;
  // For a single entry the answer is the path of the restored file itself, not of a folder. Both
  // restores go to the same destination.
  EXPECT_EQ(read_file(json::Json::parse(one.payload).get<std::string>()), "hello");
}

// The second copy through the dispatch: its path, its record, null, and the
// sentence once it is gone.
TEST_F(Router, SecondCopyConfiguresSynchronisesAndDisconnects) {
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "usb");
  ASSERT_TRUE(call("configure_repository",
                   "{\"destination\":\"" + (dir / "drive").string() + "\",\"password\":\"correct horse battery\"}")
                  .ok);
  const auto configured = call("configure_secondary_repository", "{\"destination\":\"" + (dir / "usb").string() + "\"}");
  ASSERT_TRUE(configured.ok) << configured.payload;
  const std::string replica = json::Json::parse(configured.payload);
  // The copy gets a folder of its own inside the chosen one, so the answer is longer than what was
  // sent.
  EXPECT_EQ(replica, fs::canonical(dir / "usb").string() + "/Vyr Repository Replica");
  const auto synced = call("sync_secondary_repository", "{}");
  ASSERT_TRUE(synced.ok) << synced.payload;
  const auto record = json::Json::parse(synced.payload);
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("message"), "Secondary repository synchronized");
  const auto gone = call("disconnect_secondary_repository", "{}");
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.payload, "null");
  // After the disconnect the command fails as if no copy had ever been set up, which shows that
  // the setting is gone.
  const auto again = call("sync_secondary_repository", "{}");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "Add a second-copy destination first.");
}

// The four exports through the dispatch: each answers its file's path as a
// JSON string, or its sentence.
TEST_F(Router, ExportsAnswerTheWrittenPath) {
  fs::create_directories(dir / "out");
  // Resolved first, since the answers hold the real path of the folder.
  const std::string out = fs::canonical(dir / "out").string();
  // Each name ends in a blank, and what follows it in the file name is left unchecked. No
  // repository is set up in the test, so the exports have to work without one.
  const std::vector<std::pair<std::string, std::string>> exports = {
      {"export_recovery_report", "Vyr Recovery Report "},
      {"export_recovery_kit", "Vyr Recovery Kit "},
      {"export_diagnostics", "Vyr Diagnostics "},
      {"export_device_manifest", "Vyr Device Manifest "}};
  for (const auto& [name, stem] : exports) {
    const auto written = call(name, "{\"destination\":\"" + (dir / "out").string() + "\"}");
    ASSERT_TRUE(written.ok) << name << ": " << written.payload;
    const std::string path = json::Json::parse(written.payload);
    // The length is the folder, 1 for the slash and the name's beginning.
    EXPECT_EQ(path.substr(0, out.size() + 1 + stem.size()), out + "/" + stem) << name;
    EXPECT_TRUE(fs::is_regular_file(path)) << name;
  }
  // An empty destination passes the router, where it is a valid text, and is refused by the
  // command's own check.
  const auto refused = call("export_recovery_kit", "{\"destination\":\"\"}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "The selected recovery-kit destination is no longer available.");
}

// The cloud replica through the dispatch: the stored settings, the record,
// null, and the sentence once it is gone.
TEST_F(Router, CloudReplicaConfiguresSynchronisesAndDisconnects) {
  fs::create_directories(dir / "drive");
  fs::create_directories(dir / "s3" / "s3.example.test" / "bucket");
  env.set("VYR_FAKE_KOPIA_S3_ROOT", (dir / "s3").string());
  ASSERT_TRUE(call("configure_repository",
                   "{\"destination\":\"" + (dir / "drive").string() + "\",\"password\":\"correct horse battery\"}")
                  .ok);
  // The values are untidy on purpose and come back cleaned: the scheme is dropped from the
  // endpoint, the blanks around " eu-1 " go, and "/vyr/" becomes "vyr/". A null token counts as
  // none.
  const auto configured =
      call("configure_cloud_replica",
           "{\"endpoint\":\"https://s3.example.test\",\"region\":\" eu-1 \",\"bucket\":\"bucket\",\"prefix\":\"/vyr/\","
           "\"accessKey\":\"AKIA\",\"secretAccessKey\":\"secret-key\",\"sessionToken\":null}");
  ASSERT_TRUE(configured.ok) << configured.payload;
  const auto settings = json::Json::parse(configured.payload);
  EXPECT_EQ(settings.at("endpoint"), "s3.example.test");
  EXPECT_EQ(settings.at("region"), "eu-1");
  EXPECT_EQ(settings.at("prefix"), "vyr/");
  // Connecting already copies once, so a completed replication is there before the first sync is
  // asked for.
  EXPECT_EQ(settings.at("lastReplication").at("status"), "completed");
  const auto synced = call("sync_cloud_replica", "{}");
  ASSERT_TRUE(synced.ok) << synced.payload;
  EXPECT_EQ(json::Json::parse(synced.payload).at("message"), "Cloud repository synchronized");
  const auto gone = call("disconnect_cloud_replica", "{}");
  EXPECT_TRUE(gone.ok);
  EXPECT_EQ(gone.payload, "null");
  // Disconnecting has to remove the stored keys as well as the settings, or they would stay in the
  // keyring with nothing using them.
  EXPECT_EQ(secrets.size(), 0u);
  const auto again = call("sync_cloud_replica", "{}");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.payload, "Connect an S3-compatible cloud replica first.");
}

// Without a remote side (this fixture's host has none) the remote commands
// check their arguments and then say that they are not available.
TEST_F(Router, RemoteCommandsCheckArgumentsThenSayNotAvailable) {
  for (const auto& row : shell::command_table()) {
    if (row.runs != Runs::remote) continue;
    // Builds a body that fits the row's own argument list, so a remote command added to the table
    // is tried here without a change to the test.
    json::Json body = json::Json::object();
    for (const auto& a : row.args) {
      switch (a.kind) {
        case ArgKind::text: body[a.key] = "x"; break;
        case ArgKind::text_or_null: body[a.key] = nullptr; break;
        case ArgKind::text_list: body[a.key] = json::Json::array(); break;
        case ArgKind::boolean: body[a.key] = true; break;
        case ArgKind::whole_number: body[a.key] = 5; break;
      }
    }
    const auto answer = call(row.name, json::to_compact(body));
    EXPECT_FALSE(answer.ok) << row.name;
    EXPECT_EQ(answer.payload, shell::kRemoteNotAvailable) << row.name;
    // An empty body can be refused only when the first argument is required, so rows without
    // arguments and rows that begin with "text?" are left out. 13 is the length of "invalid args "
    // with its closing blank.
    if (!row.args.empty() && row.args.front().kind != ArgKind::text_or_null) {
      EXPECT_EQ(call(row.name, "{}").payload.substr(0, 13), "invalid args ") << row.name;
    }
  }
}

// The host's answers for remote commands, in order per command.
class QueuedRemoteAnswers final : public shell::RemoteAnswers {
 public:
  std::map<std::string, std::deque<shell::IpcAnswer>> queued;
  std::optional<shell::IpcAnswer> next(const std::string& command) override {
    // Looking up a command that was never scripted creates an empty queue for it, which then
    // counts as no answer.
    auto& queue = queued[command];
    if (queue.empty()) return std::nullopt;
    // The answer is moved out before pop_front, which destroys the element it came from.
    shell::IpcAnswer answer = std::move(queue.front());
    queue.pop_front();
    return answer;
  }
};

// One rule for every remote row: the host's scripted answer first, then
// the real work where it has landed, else the not-available sentence.
TEST(RemoteRows, ScriptedAnswerFirstThenTheRealWork) {
  TempDir dir;
  test_support::ScopedEnv env;
  // Puts the receiver's data below the temporary folder, so the machine counts as not enrolled
  // whatever the user's own profile holds.
  env.set("XDG_DATA_HOME", (dir / "data").string());
  TestApp host;
  host.exe->path = dir / "Vyr" / "Contents" / "MacOS" / "vyr-desktop";
  // A copy of the built-in host with only its resource folder replaced, so the rows below do the
  // real work.
  auto remote = std::make_shared<remote::RemoteHost>(remote::built_in_remote_host());
  remote->resources = std::make_shared<shell::PackageResourceFolder>(host.exe);
  host.adapters.remote = remote;
  auto scripted = std::make_shared<QueuedRemoteAnswers>();
  // One answer for each of the two commands: the first call uses it up, and the next one falls
  // through to the real work.
  scripted->queued["get_remote_target_status"].push_back(shell::IpcAnswer::failure("scripted"));
  scripted->queued["list_remote_snapshots"].push_back(shell::IpcAnswer::result("[]"));
  host.adapters.remote_answers = scripted;
  shell::IpcRouter router(host.app());
  // Takes the arguments as a JSON value and not as text, so nothing has to be parsed here.
  auto call = [&](const std::string& name, json::Json args = json::Json::object()) {
    Awaited a;
    shell::serve_ipc(host.app(), router, name, args, a.responder);
    return a.get();
  };
  EXPECT_EQ(call("get_remote_target_status").payload, "scripted");
  // The same command as on the line before, now with its queue empty. Not being enrolled is a
  // normal result here, not a failure.
  const auto real = call("get_remote_target_status");
  EXPECT_TRUE(real.ok);
  EXPECT_EQ(real.payload,
            "{\"enrolled\":false,\"online\":false,\"receiverReady\":false,\"targetVersion\":null,"
            "\"repositoryId\":null,\"repositoryPath\":null,\"committedRecoveryPoints\":0,\"protectedAgents\":0,"
            "\"latestCommitId\":null,\"storageBytes\":0,\"agents\":[],\"message\":\"Remote target is not enrolled yet.\"}");
  // Receive now's first step reads config.json: its reader's sentence.
  EXPECT_FALSE(call("sync_remote_target").ok);
  // Uses up the scripted list, so it has to stand before the rows below, whose first entry expects
  // the real refusal from the same command.
  EXPECT_EQ(call("list_remote_snapshots").payload, "[]");
  // Every other row reaches its body too: on a machine that is not
  // enrolled, each answers its own first refusal.
  const std::string storage = "VYR target storage operation failed";
  // "gone" is never created, so commands with a destination stop at that check, before they touch
  // the receiver's storage. The others get as far as the storage and fail there.
  const struct {
    const char* name;
    json::Json args;
    std::string sentence;
  } rows[] = {
      {"list_remote_snapshots", json::Json::object(), storage},
      {"list_remote_snapshot_entries", {{"commitId", "cmt_x"}, {"relativePath", ""}}, storage},
      {"verify_remote_snapshot", {{"commitId", nullptr}}, storage},
      {"restore_remote_snapshot", {{"commitId", nullptr}, {"destination", (dir / "gone").string()}},
       "The selected remote restore destination is no longer available."},
      {"restore_remote_snapshot_entry",
       {{"commitId", "cmt_x"}, {"relativePath", "a"}, {"destination", (dir / "gone").string()}},
       "The selected remote restore destination is no longer available."},
      {"configure_remote_replica", {{"destination", (dir / "gone").string()}},
       "The selected remote replica destination is no longer available."},
      {"sync_remote_replica", json::Json::object(), "No such file or directory (os error 2)"},
      {"execute_agent_fleet_command",
       {{"agentDeviceId", "dev_x"}, {"action", "start-backup"}, {"path", nullptr}, {"sources", json::Json::array()}},
       storage},
      {"create_remote_agent_invitation", json::Json::object(), storage},
      {"send_safe_agent_policy", json::Json::object(), storage},
  };
  for (const auto& row : rows) {
    // With no script left for these names, an answer can come only from the row's own body.
    const auto answer = call(row.name, row.args);
    EXPECT_FALSE(answer.ok) << row.name;
    EXPECT_EQ(answer.payload, row.sentence) << row.name;
  }
  // Nothing was made on the way.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(Router, PluginCallsOutsideTheGrantAreRefused) {
  // The grant is given by command and not by plugin: saving through the dialog is refused here,
  // while opening a folder with the same plugin works below.
  EXPECT_EQ(call("plugin:notification|notify", "{}").payload, "Command plugin:notification|notify not allowed by ACL");
  EXPECT_EQ(call("plugin:shell|execute", "{}").payload, "Command plugin:shell|execute not allowed by ACL");
  EXPECT_EQ(call("plugin:dialog|save", "{}").payload, "Command plugin:dialog|save not allowed by ACL");

  const auto version = call("plugin:app|version", "{}");
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.payload, "\"0.4.12\"");

  host.display->folder = "/chosen folder";
  const auto chosen = call("plugin:dialog|open",
                           "{\"options\":{\"directory\":true,\"multiple\":false,\"title\":\"Choose a folder\"}}");
  EXPECT_EQ(chosen.json(), "\"/chosen folder\"");
  // With no folder chosen the dialog answers null, which is a result and not an error.
  host.display->folder.reset();
  EXPECT_EQ(call("plugin:dialog|open", "{\"options\":{\"title\":\"Again\"}}").json(), "null");
  // The timeout and, on the next line, the rid are passed on to the host, as the numbers in the
  // events below show.
  EXPECT_EQ(call("plugin:updater|check", "{\"timeout\":15000}").json(), "null");
  EXPECT_EQ(call("plugin:updater|download_and_install", "{\"rid\":7,\"onEvent\":{}}").json(), "null");
  const auto events = host.recorded.all();
  // Exactly four events, so the three refused calls did not reach the host.
  const std::vector<std::string> want = {"dialog:Choose a folder", "dialog:Again", "check:15000", "install:7"};
  EXPECT_EQ(events, want);
}

}  // namespace
}  // namespace shell_test
