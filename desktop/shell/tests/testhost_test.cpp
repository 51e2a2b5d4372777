// The test host as a process: start-up in an empty home and with a damaged
// state file, the token on every request, secrets that stay where they
// belong, and quitting during a slow backup.
#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <thread>

#include "shell_support.hpp"
#include "vyr/core/state_file.hpp"

namespace shell_test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// The status stays 0 when curl could not be run; curl also reports 000, read as 0, when no HTTP
// answer came.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request through curl; the token is sent when given.
HttpAnswer http(const std::string& method, const std::string& url, const std::optional<std::string>& token,
                const std::optional<std::string>& body = std::nullopt) {
  // curl writes the body, then a newline and the status code, all to standard output, so one
  // capture carries both.
  std::vector<std::string> args = {"-s", "-o", "-", "-w", "\n%{http_code}", "-X", method};
  if (token) args.insert(args.end(), {"-H", "Authorization: Bearer " + *token});
  // Sent byte for byte. curl would take a leading @ as a file name, so a body must not start with
  // one.
  if (body) args.insert(args.end(), {"--data-binary", *body});
  args.push_back(url);
  process::Command cmd;
  cmd.program = "/usr/bin/curl";
  cmd.args = args;
  auto captured = process::run_capture(cmd);
  if (!captured) {
    ADD_FAILURE() << captured.error();
    return {};
  }
  // The last newline is the one curl added, because only digits follow it; newlines inside the
  // body do no harm. For "{}\n200" the cut is at 2, which gives the status 200 and the body "{}".
  const auto cut = captured->out.rfind('\n');
  return HttpAnswer{std::atoi(captured->out.c_str() + cut + 1), captured->out.substr(0, cut)};
}

// A running vyr-desktop-testhost with its own home folder.
class Host {
 public:
  Host(const fs::path& home, Env extra = {}) : home_(home) {
    process::Command cmd;
    cmd.program = bin_dir() / "vyr-desktop-testhost";
    // Empty XDG variables count as unset, so the host falls back to folders under HOME. A value
    // inherited from the caller would lead it out of the temporary home and away from
    // data_folder().
    cmd.env = {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", ""}};
    for (auto& e : extra) cmd.env.push_back(e);
    auto child = process::Child::spawn(cmd);
    if (!child) throw std::runtime_error(child.error());
    child_ = *child;
    // This thread alone waits on the child, collecting its output meanwhile; unread pipes could
    // fill up and block the host. Text is appended as it arrives, and value_of() relies on the
    // newlines being in it.
    reader_ = std::thread([this] {
      const process::Exit exit = child_->wait([this](process::Stream s, std::string_view line) {
        std::lock_guard<std::mutex> lk(mu_);
        (s == process::Stream::out ? out_ : err_).append(line);
        cv_.notify_all();
      });
      std::lock_guard<std::mutex> lk(mu_);
      // Set only once wait has returned, so a test that has seen the exit finds the output
      // complete.
      exit_ = exit;
      cv_.notify_all();
    });
  }
  // The kill makes the thread's wait return; joining first would hang as long as the host runs.
  // The join has to happen here, because the mutex and the strings the thread uses are destroyed
  // before reader_ is.
  ~Host() {
    child_->kill();
    if (reader_.joinable()) reader_.join();
  }

  // Waits for the two start-up lines; false when the host ended first.
  bool started() {
    std::unique_lock<std::mutex> lk(mu_);
    // Wakes for the token line, for an early exit or after 30 s. The checks below tell these
    // apart, since a missing line gives an empty value.
    cv_.wait_for(lk, std::chrono::seconds(30), [&] { return exit_ || out_.find("TOKEN=") != std::string::npos; });
    const auto url = value_of("VYR_TESTHOST_URL=");
    const auto token = value_of("VYR_TESTHOST_TOKEN=");
    // The length check refuses a token that is cut short or has run into other text. On false,
    // url_ and token_ stay empty, so ipc() and control() need a started() that returned true.
    if (url.empty() || token.size() != 64) return false;
    url_ = url;
    token_ = token;
    return true;
  }

  // The exit is kept, so this may be called again. When time runs out the test is marked failed
  // and a default Exit returned; the destructor then ends the host.
  process::Exit wait_exit() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return exit_.has_value(); })) {
      ADD_FAILURE() << "the test host did not end";
      return {};
    }
    return *exit_;
  }

  // The command goes into the URL as it is, so the caller must percent-encode special characters.
  HttpAnswer ipc(const std::string& command, const std::string& body) {
    return http("POST", url_ + "/ipc/" + command, token_, body);
  }
  HttpAnswer control(const std::string& what, const std::string& body) {
    return http("POST", url_ + "/__control/" + what, token_, body);
  }

  pid_t pid() const { return child_->pid(); }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  std::string out() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
  }

 private:
  // Reads out_ without locking, so the caller must hold mu_. For the key "K=" in "K=ab\n" the
  // match is at 0 and the newline at 4, which leaves 4 - 0 - 2 = 2 characters: "ab". Without a
  // newline the rest of the text is taken.
  std::string value_of(const std::string& key) const {
    const auto at = out_.find(key);
    if (at == std::string::npos) return {};
    const auto end = out_.find('\n', at);
    return out_.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
  }

  fs::path home_;
  std::shared_ptr<process::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::optional<process::Exit> exit_;
  std::string url_;
  std::string token_;
};

// Where the host keeps its data once XDG_DATA_HOME is empty.
fs::path data_folder(const fs::path& home) { return home / ".local" / "share" / "app.vyr.desktop"; }

// Gives the path as a JSON string with its quotes and escapes, ready to be joined into a request
// body.
std::string quoted(const fs::path& p) { return json::to_compact(json::Json(p.string())); }

TEST(TestHost, ADamagedStateFileStopsTheStartUntouched) {
  TempDir home;
  const fs::path state = data_folder(home.path()) / "state.json";
  write_file(state, "{\"profileKind\": \"qa\",");
  ::chmod(state.c_str(), 0644);
  const std::string before = read_file(state);
  Host host(home.path());
  // Waiting for the end first means that the error text read below is complete.
  const process::Exit exit = host.wait_exit();
  EXPECT_EQ(exit.code, std::optional<int>(101));
  const std::string err = host.err();
  const auto a = err.find("Failed to setup app: ");
  const auto b = err.find("error encountered during setup hook: ");
  const auto c = err.find("Vyr's local state is not valid: ");
  ASSERT_NE(a, std::string::npos) << err;
  ASSERT_NE(b, std::string::npos) << err;
  ASSERT_NE(c, std::string::npos) << err;
  // The order shows the nesting: each layer puts its own words in front of the reason it was
  // given.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(read_file(state), before);
  EXPECT_EQ(host.out().find("VYR_TESTHOST_URL"), std::string::npos);  // nothing served
}

TEST(TestHost, FirstStartInAnEmptyHome) {
  TempDir home;
  // GNU date prints the seconds and three digits of the nanoseconds, which together are
  // milliseconds since the epoch. Readings before and after the start enclose the time inside the
  // identifier.
  const std::string before = run_tool("/bin/date", {"+%s%3N"});
  Host host(home.path());
  ASSERT_TRUE(host.started()) << host.err();
  const std::string after = run_tool("/bin/date", {"+%s%3N"});
  const fs::path data = data_folder(home.path());
  EXPECT_TRUE(fs::is_directory(data / "kopia"));
  EXPECT_TRUE(fs::is_directory(home / ".cache" / "app.vyr.desktop" / "kopia"));
  EXPECT_EQ(run_tool("/usr/bin/stat", {"-c", "%a", (data / "state.json").string()}), "600\n");
  auto stored = core::load_config(data / "state.json");
  ASSERT_TRUE(stored);
  const std::string id = stored->business.device_id;
  // The host is spawned directly, with no shell between, so the child's pid is the one the host
  // sees as its own.
  const std::string pid_suffix = "-" + std::to_string(host.pid());
  ASSERT_EQ(id.rfind("mac-", 0), 0u) << id;
  // Keeps the unsigned subtraction in the next check from wrapping round.
  ASSERT_GT(id.size(), pid_suffix.size());
  ASSERT_EQ(id.substr(id.size() - pid_suffix.size()), pid_suffix) << id;
  // Cuts out the middle part. "mac-1765000000123-4242" has 22 characters and the suffix "-4242"
  // has 5, so 22 - 4 - 5 = 13 digits are read from position 4.
  const long long ms = std::stoll(id.substr(4, id.size() - 4 - pid_suffix.size()));
  EXPECT_GE(ms, std::stoll(before));
  EXPECT_LE(ms, std::stoll(after));

  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  // An exit code of 0 means that the host caught the signal and quit by itself.
  EXPECT_EQ(host.wait_exit().code, std::optional<int>(0));
}

TEST(TestHost, EveryRequestNeedsTheToken) {
  TempDir home;
  fs::create_directories(home / "folder");
  Host host(home.path());
  ASSERT_TRUE(host.started()) << host.err();
  const fs::path state = data_folder(home.path()) / "state.json";
  const std::string before = read_file(state);
  const std::string add = "{\"source\":" + quoted(home / "folder") + "}";
  // No token, a wrong one, and the real one without its first character: 63 of the 64 must not be
  // enough.
  for (const std::optional<std::string>& token : std::vector<std::optional<std::string>>{std::nullopt, std::string("wrong"),
                                                 host.token().substr(1)}) {
    const auto refused = http("POST", host.url() + "/ipc/add_source", token, add);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(http("GET", host.url() + "/", token).status, 403);
    // Had this been obeyed, the host would have quit and the requests further down would fail.
    EXPECT_EQ(http("POST", host.url() + "/__control/menu", token, "\"quit\"").status, 403);
  }
  EXPECT_EQ(read_file(state), before);  // no body ran

  // With the token the request reaches the command, whose own refusal is a 400 with the message as
  // a JSON string, unlike the bare 403 above.
  const auto refused = host.ipc("sync_secondary_repository", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "\"Add a second-copy destination first.\"");
  const auto added = host.ipc("add_source", add);
  EXPECT_EQ(added.status, 200);
  // The answer holds the resolved path, which differs from the one sent if the temporary folder
  // lies behind a symbolic link.
  EXPECT_EQ(added.body, json::to_compact(json::Json::array({fs::canonical(home / "folder").string()})));
  // Decodes to "plugin:app|version", so the host must decode the command name before looking it
  // up.
  const auto encoded = host.ipc("plugin%3Aapp%7Cversion", "");
  EXPECT_EQ(encoded.status, 200);
  EXPECT_EQ(encoded.body, "\"0.4.12\"");
  const auto page = http("GET", host.url() + "/anything/else", host.token());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos);
}

// The scripted remote answers sit behind the dispatch: a call with bad
// arguments never reaches them and is not counted; a standing answer serves
// every call the queue has nothing for; a delay holds the answer back.
TEST(TestHost, ScriptedRemoteAnswersComeAfterTheArgumentChecks) {
  TempDir home;
  Host host(home.path());
  ASSERT_TRUE(host.started()) << host.err();
  // Asks the host afresh each time for its count of calls per command; a command not yet counted
  // is absent from the object.
  auto calls = [&] { return json::parse_strict(http("GET", host.url() + "/__control/remote-calls", host.token()).body).value(); };
  // Each script breaks one thing: ok together with error, too long a delay, a standing that is no
  // boolean, an unexpected key, an error that is no text, and a body that is no object.
  for (const char* bad : {R"({"ok":1,"error":"x"})", R"({"ok":1,"delayMs":30001})", R"({"ok":1,"standing":"yes"})",
                          R"({"ok":1,"repeat":true})", R"({"error":7})", "[]"}) {
    EXPECT_EQ(host.control("remote/list_remote_snapshots", bad).status, 400) << bad;
  }
  EXPECT_EQ(calls(), json::Json::object());

  // Records pass through the desktop's types: one that does not fit is
  // refused, and what is answered is what the type's writer writes.
  const struct {
    const char* command;
    const char* answer;
    // What the refusal must mention: the missing key in the first three cases, the expected type
    // in the last.
    const char* named;
  } misfits[] = {
      {"list_remote_snapshot_entries", R"({"ok":[{"name":"a"}]})", "relativePath"},
      {"get_remote_target_status", R"({"ok":{"enrolled":false}})", "online"},
      {"verify_remote_snapshot", R"({"ok":{"filesChecked":1,"bytesChecked":2}})", "snapshotId"},
      {"create_remote_agent_invitation", R"({"ok":7})", "invitation"},
  };
  for (const auto& m : misfits) {
    const auto misfit = host.control(std::string("remote/") + m.command, m.answer);
    EXPECT_EQ(misfit.status, 400) << m.command;
    EXPECT_NE(misfit.body.find(m.named), std::string::npos) << misfit.body;
  }
  // Sent with its keys in another order and without modifiedUnixNanos. The answer checked below
  // has the writer's order and a 0 for the missing number.
  ASSERT_EQ(host.control("remote/list_remote_snapshot_entries",
                         R"({"ok":[{"kind":"file","name":"a","relativePath":"a","plaintextBytes":3}]})").status, 200);
  const auto refused = host.ipc("list_remote_snapshot_entries", R"({"commitId":"c"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("missing required key relativePath"), std::string::npos) << refused.body;
  EXPECT_EQ(calls(), json::Json::object());
  // An empty relativePath is accepted where a missing one was refused. The scripted answer is
  // still there, as the refused call did not use it up.
  const auto listed = host.ipc("list_remote_snapshot_entries", R"({"commitId":"c","relativePath":""})");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"([{"relativePath":"a","name":"a","kind":"file","plaintextBytes":3,"modifiedUnixNanos":0}])");

  // Compared as text further down, so its keys must stand in the order in which the type writes
  // them.
  const std::string not_enrolled =
      R"({"enrolled":false,"online":false,"receiverReady":false,"targetVersion":null,"repositoryId":null,)"
      R"("repositoryPath":null,"committedRecoveryPoints":0,"protectedAgents":0,"latestCommitId":null,"storageBytes":0,)"
      R"("agents":[],"message":"Remote target is not enrolled yet."})";
  ASSERT_EQ(host.control("remote/get_remote_target_status", R"({"ok":)" + not_enrolled + R"(,"standing":true})").status, 200);
  // Set after the standing answer yet served before it: the queue goes first.
  ASSERT_EQ(host.control("remote/get_remote_target_status", R"({"error":"The relay service could not be reached.","delayMs":300})").status, 200);
  const auto start = std::chrono::steady_clock::now();
  const auto first = host.ipc("get_remote_target_status", "{}");
  // Only a lower bound is checked, since starting curl adds a time that varies.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, "\"The relay service could not be reached.\"");
  // Asked twice to show that a standing answer is not used up.
  for (int i = 0; i < 2; ++i) {
    const auto standing = host.ipc("get_remote_target_status", "{}");
    EXPECT_EQ(standing.status, 200);
    EXPECT_EQ(standing.body, not_enrolled);
  }
  // One queued error and two standing answers make 3. The entries command counts 1, because its
  // refused call is left out.
  EXPECT_EQ(calls(), json::parse_strict(R"({"get_remote_target_status":3,"list_remote_snapshot_entries":1})").value());
}

TEST(TestHost, SecretsShowNowhereButWhereTheyBelong) {
  TempDir home;
  fs::create_directories(home / "drive");
  // Unusual texts, so that finding one in the output or in a file is no coincidence.
  const std::string passphrase = "PASS-MARKER-41d2e9";
  const std::string secret = "S3-MARKER-90ab17";
  // Kept outside home because the scan at the end reads every regular file there and would find
  // the passphrase.
  TempDir keyring;  // keeps the passphrase, as the system keyring would
  {
    Host host(home.path(), {{"VYR_FAKE_KOPIA_LOG", ""}, {"VYR_FAKE_KOPIA_KEYRING", (keyring / "items.json").string()}});
    ASSERT_TRUE(host.started()) << host.err();
    EXPECT_EQ(host.ipc("configure_repository",
                       "{\"destination\":" + quoted(home / "drive") + ",\"password\":\"" + passphrase + "\"}")
                  .status,
              200);
    // The dry run fails: the stand-in reaches no S3 storage here.
    const auto cloud = host.ipc("configure_cloud_replica",
                                "{\"endpoint\":\"https://s3.example\",\"region\":\"r\",\"bucket\":\"bucket\","
                                "\"prefix\":\"p\",\"accessKey\":\"AKIA\",\"secretAccessKey\":\"" + secret + "\"}");
    EXPECT_EQ(cloud.status, 400);
    EXPECT_EQ(cloud.body.rfind("\"Backup engine: ", 0), 0u) << cloud.body;
    // The engine's reason is passed on to the caller, so it must not carry the key along.
    EXPECT_EQ(cloud.body.find(secret), std::string::npos);
    // Three ways to fail while reading the arguments: JSON cut off inside the password, a password
    // of the wrong type, and no password with the marker as destination. A message that quoted its
    // input would give the marker away.
    for (const std::string& body : std::vector<std::string>{"{\"destination\":\"/x\",\"password\":\"" + passphrase,
                                   "{\"destination\":\"/x\",\"password\":[\"" + passphrase + "\"]}",
                                   "{\"destination\":\"" + passphrase + "\"}"}) {
      const auto refused = host.ipc("configure_repository", body);
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(refused.body.find(passphrase), std::string::npos) << refused.body;
    }
    // Ending the host first makes its output complete and lets it finish writing before the files
    // are searched.
    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.wait_exit().code, std::optional<int>(0));
    for (const auto& marker : {passphrase, secret}) {
      EXPECT_EQ(host.out().find(marker), std::string::npos);
      EXPECT_EQ(host.err().find(marker), std::string::npos);
    }
  }
  // Covers state, cache and the repository folder alike, since all of them lie under home.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    EXPECT_EQ(bytes.find(passphrase), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
}

// Looks only at direct children of the host and matches the whole command line. pgrep exits
// non-zero when nothing matches, which gives nullopt; with several matches the first line counts.
std::optional<pid_t> engine_child_of(pid_t host) {
  process::Command cmd;
  cmd.program = "/usr/bin/pgrep";
  cmd.args = {"-P", std::to_string(host), "-f", "snapshot create"};
  auto found = process::run_capture(cmd);
  if (!found || !found->exit.success()) return std::nullopt;
  return static_cast<pid_t>(std::atoi(found->out.c_str()));
}

bool process_gone(pid_t pid) {
  // A reaped process has no entry; one left running or a zombie still has.
  return !fs::exists("/proc/" + std::to_string(pid));
}

// Quitting (SIGTERM, or the menu's "quit") while the engine runs a slow
// backup: the child is killed, the job records itself cancelled, exit 0.
TEST(TestHost, QuitDuringASlowBackupCancelsTheJob) {
  // Each way of quitting gets a new home, so the second round cannot pass on the first one's
  // record.
  for (const bool by_menu : {false, true}) {
    TempDir home;
    fs::create_directories(home / "drive");
    fs::create_directories(home / "folder");
    write_file(home / "folder" / "file.txt", "contents");
    // The 60 s delay is twice what wait_exit() allows, so an exit in time cannot come from the
    // backup simply finishing.
    write_file(home / "rules.jsonl", "{\"words\":\"snapshot create\",\"delayMs\":60000}\n");
    const Env rules = {{"VYR_FAKE_KOPIA_RULES", (home / "rules.jsonl").string()},
                       {"VYR_FAKE_KOPIA_KEYRING", (home / "keyring.json").string()}};
    std::optional<pid_t> engine;
    {
      Host host(home.path(), rules);
      ASSERT_TRUE(host.started()) << host.err();
      ASSERT_EQ(host.ipc("configure_repository",
                         "{\"destination\":" + quoted(home / "drive") + ",\"password\":\"correct horse battery\"}")
                    .status,
                200);
      ASSERT_EQ(host.ipc("add_source", "{\"source\":" + quoted(home / "folder") + "}").status, 200);
      // The call is answered only when the job ends, so it needs a thread of its own. Its answer
      // is ignored, because the host may be gone before sending it.
      std::thread backup([&] { (void)host.ipc("run_backup", "{}"); });
      // Polls for up to 10 s (200 times 50 ms); quitting before the engine runs would not test the
      // kill.
      for (int i = 0; i < 200 && !engine; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engine = engine_child_of(host.pid());
      }
      ASSERT_TRUE(engine) << "the engine never started";
      if (by_menu) {
        EXPECT_EQ(host.control("menu", "\"quit\"").status, 200);
      } else {
        ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
      }
      // The host's end also closes the connection on which the backup request waits, so the join
      // that follows cannot hang.
      const process::Exit exit = host.wait_exit();
      backup.join();
      EXPECT_EQ(exit.code, std::optional<int>(0)) << (by_menu ? "menu" : "SIGTERM");
      // This search goes by parent, and an engine that outlived the host would have a new one and
      // be missed. That is why its own pid is checked as well.
      EXPECT_FALSE(engine_child_of(host.pid()));
      // Allows up to 2 s (100 times 20 ms) for a killed engine to be reaped, since a zombie still
      // counts as present.
      for (int i = 0; i < 100 && !process_gone(*engine); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(process_gone(*engine)) << "engine " << *engine << " outlived the quit";
    }
    // A second start on the same home shows that the saved state still loads and that the job
    // stays recorded as cancelled.
    Host again(home.path());
    ASSERT_TRUE(again.started()) << again.err();
    auto stored = core::load_config(data_folder(home.path()) / "state.json");
    ASSERT_TRUE(stored);
    ASSERT_FALSE(stored->activity.empty());
    EXPECT_EQ(stored->activity[0].status, "cancelled");
    EXPECT_EQ(stored->activity[0].message, "Protection job cancelled safely.");
  }
}

}  // namespace
}  // namespace shell_test
