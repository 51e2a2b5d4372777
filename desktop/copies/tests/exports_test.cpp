// The four evidence exports: golden files byte for byte with a fixed clock,
// the JSON forms against Python's json module and the file names against
// GNU date, the no-repository and missing-engine cases, the destinations,
// and what lies at the export's name when it is not an earlier export.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <span>

#include "protection_support.hpp"
#include "vyr/copies/exports.hpp"
#include "vyr/copies/second_copy.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/health.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/sources.hpp"
#include "vyr/core/verification.hpp"
#include "vyr/platform/folders.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::copies {
namespace {

namespace fs = std::filesystem;
using core::AppConfig;
using core::testing::answer;
using core::testing::engine_list;
using core::testing::engine_snapshot;
using core::testing::read_file;
using core::testing::shell_output;
using core::testing::Step;
using core::testing::write_file;

using Export = std::function<Result<std::string, std::string>(core::AppState&, const std::string&)>;

struct Kind {
  const char* name;
  Export run;
  const char* stem;  // file name before the time
  const char* extension;
  const char* role;
  const char* save;  // the save sentence before the system's text
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"report", export_recovery_report, "Vyr Recovery Report", ".md", "report destination",
       "Vyr could not save the recovery report: "},
      {"kit", export_recovery_kit, "Vyr Recovery Kit", ".md", "recovery-kit destination",
       "Vyr could not save the recovery kit: "},
      {"diagnostics", export_diagnostics, "Vyr Diagnostics", ".json", "diagnostics destination",
       "Vyr could not save diagnostics: "},
      {"manifest", export_device_manifest, "Vyr Device Manifest", ".json", "manifest destination",
       "Vyr could not save the device manifest: "},
  };
  return all;
}
const Kind& kind(const std::string& name) {
  for (const auto& k : kinds()) {
    if (name == k.name) return k;
  }
  throw std::logic_error("no export " + name);
}

// 2026-07-04 21:30:05.25 UTC: summer time in Berlin, the next day there.
const time::TimePoint kNow = time::TimePoint(std::chrono::seconds(1783200605)) + std::chrono::milliseconds(250);
constexpr const char* kNowName = "2026-07-04 21-30-05";
constexpr const char* kNowText = "2026-07-04T21:30:05.250+00:00";

// Sets TZ for the test, then re-reads it once TZ is put back.
struct ZoneRestorer {
  ~ZoneRestorer() { ::tzset(); }
};

std::string python_dump(const fs::path& file) {
  return shell_output(
      "/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1],encoding=\"utf-8\").read(); "
      "sys.stdout.write(json.dumps(json.loads(t), indent=2, sort_keys=True, ensure_ascii=False))' '" +
      file.string() + "'");
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportsTest : public core::testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    zone("UTC0");
    out_ = folder("out");
  }

  void zone(const std::string& tz) {
    tz_.set("TZ", tz);
    ::tzset();
  }

  std::unique_ptr<core::AppState> fixed_state(AppConfig config, fs::path engine = core::testing::stand_in_engine()) {
    fs::create_directories(dir_ / "data");
    core::DesktopServices services;
    services.secret_store = &store_;
    services.release = [] { return core::ReleaseBuild{}; };
    return std::make_unique<core::AppState>(core::AppPaths::under(dir_ / "data", dir_ / "cache"),
                                            std::move(config), std::move(engine), clock_, keyring_, services);
  }

  static mode_t current_umask() {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }

  fs::path out_;
  const mode_t umask_ = current_umask();
  time::FixedClock clock_{kNow};
  platform::MemorySecretStore store_;
  ZoneRestorer restore_zone_;
  test_support::ScopedEnv tz_;
};

// A device with a non-ASCII organisation, two folders, both local copies, a
// cloud replica whose last run failed, and a verification that names no
// recovery point but checked 2^64-1 bytes.
AppConfig evidence_fixture(const std::string& a, const std::string& b, const std::string& repo,
                           const std::string& second) {
  AppConfig c;
  c.profile_kind = "production";
  c.repository_path = repo;
  c.secondary_repository_path = second;
  c.sources = {a, b};
  c.exclusions = {"*.tmp", "Caches/", "Ärger ünd \"quotes\""};
  c.retention = core::RetentionPolicy{"custom", 5, 0, 7, 4, 12, 2};
  c.business = core::BusinessProfile{"mac-1783000000000-4242", "Zürich Ärztehaus — Café Ω", "rev-7"};
  c.schedule = core::ScheduleConfig{true, 240, false, std::nullopt};
  c.last_verification =
      core::VerificationRecord{"k-snap-new", {}, "2026-07-04T20:00:00.5+00:00", 12, UINT64_MAX, 0};
  core::CloudReplicaConfig cloud;
  cloud.endpoint = "objects.example.test";
  cloud.region = "eu-central-1";
  cloud.bucket = "vyr-evidence";
  cloud.prefix = "device/";
  cloud.configured_at = "2026-07-01T08:00:00+00:00";
  cloud.last_replication = core::ReplicationRecord{"2026-07-04T19:00:00+00:00", "failed", "Backup engine: denied"};
  c.cloud_replica = cloud;
  return c;
}

TEST_F(ExportsTest, GoldenFilesByteForByteAndJsonAsPythonWritesIt) {
  const std::string a = folder("home/Ärchiv"), b = folder("home/Docs");
  auto state = fixed_state(evidence_fixture(a, b, folder("drive/Vyr Repository"), folder("usb/Replica")));
  // The engine keeps the passphrase: the security status says so.
  const auto login = platform::login_name();
  ASSERT_TRUE(login.has_value());
  const std::string pass = "x";
  ASSERT_TRUE(store_.add(core::engine_passphrase_service(state->engine_config_path), *login,
                         std::span(reinterpret_cast<const std::uint8_t*>(pass.data()), pass.size()))
                  .ok());
  const std::string list = engine_list({engine_snapshot("k-snap-old", a, "2026-07-03T10:00:00Z", 3, 100),
                                        engine_snapshot("k-snap-new", b, "2026-07-04T20:59:59.51Z", 12, 4096)});
  script({answer(list), answer("0.23.1 build: 1a2b3c4 from: kopia/kopia\n"), answer(list), answer(list)});

  const fs::path golden = test_support::source_root() / "desktop/copies/tests/golden";
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto written = k.run(*state, out_.string());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, out_.string() + "/" + k.stem + " " + kNowName + k.extension);
    const std::string text = read_file(*written);
    std::string expected = read_file(golden / (std::string(k.name) + k.extension));
    if (const auto at = expected.find("@ARCH@"); at != std::string::npos) {
      expected.replace(at, 6, core::build_architecture());
    }
    EXPECT_EQ(text, expected);
    struct stat st {};
    ASSERT_EQ(::stat(written->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~umask_);
    if (std::string(k.extension) == ".json") {
      EXPECT_EQ(python_dump(*written), text);
    }
  }
  EXPECT_EQ(logged_count(), 4u);  // the kit ran no engine
}

// A repository made with a passphrase, backed up, verified and copied, and
// an offsite copy whose three S3 secrets sit in the secret store: no export
// holds a secret or a configured path, byte for byte.
TEST_F(ExportsTest, NoExportHoldsASecretOrAConfiguredPath) {
  env_.set("HOME", folder("home")).unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME");
  env_.set("VYR_FAKE_KOPIA_KEYRING", (dir_ / "keyring.json").string());
  script({});  // the stateful engine does the work
  const std::string passphrase = "correct horse battery staple 42";
  const std::string access = "AKIAEXPORTTESTACCESS", secret = "s3cr3t/Export+Key=", token = "session-token-XYZ-981";
  const std::string docs = folder("home/Documents"), pics = folder("home/Pictures");
  write_file(docs + "/a.txt", "alpha");
  write_file(pics + "/b.bin", "beta");
  auto state = fixed_state(AppConfig{});
  ASSERT_TRUE(core::configure_repository(*state, folder("drive"), passphrase).ok());
  ASSERT_TRUE(core::add_source(*state, docs).ok());
  ASSERT_TRUE(core::add_source(*state, pics).ok());
  ASSERT_TRUE(core::run_backup(*state).ok());
  ASSERT_TRUE(core::verify_latest(*state).ok());
  auto second = configure_secondary_repository(*state, folder("usb"));
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(core::update_config(*state, [](AppConfig& c) {
                core::CloudReplicaConfig cloud;
                cloud.endpoint = "objects.example.test";
                cloud.bucket = "evidence-bucket";
                cloud.prefix = "team/";
                c.cloud_replica = cloud;
                return ok_status();
              }).ok());
  const std::string item = "{\"accessKey\":\"" + access + "\",\"secretAccessKey\":\"" + secret +
                           "\",\"sessionToken\":\"" + token + "\"}";
  // No export reads the item; it lies in the store all the same, as it would.
  ASSERT_TRUE(store_.add("vyr.cloud-replica", "s3-credentials",
                         std::span(reinterpret_cast<const std::uint8_t*>(item.data()), item.size()))
                  .ok());
  const auto config = core::read_config(*state);
  ASSERT_TRUE(config.ok());
  const std::vector<std::string> hidden = {passphrase, access, secret, token, *config->repository_path,
                                           *config->secondary_repository_path, docs, pics, dir_.string()};
  for (const auto& k : kinds()) {
    auto written = k.run(*state, out_.string());
    ASSERT_TRUE(written.ok()) << k.name << ": " << written.error();
    const std::string text = read_file(*written);
    for (const auto& h : hidden) EXPECT_EQ(text.find(h), std::string::npos) << k.name << " holds " << h;
  }
  // The evidence is there all the same.
  const auto manifest = json::Json::parse(read_file(out_ / (std::string("Vyr Device Manifest ") + kNowName + ".json")));
  EXPECT_EQ(manifest["evidence"]["recoveryPointCount"], 2);
  EXPECT_EQ(manifest["evidence"]["localRepositoryCount"], 2);
  EXPECT_EQ(manifest["evidence"]["cloudReplicaConfigured"], true);
  EXPECT_EQ(manifest["evidence"]["latestVerification"]["snapshotIds"].size(), 2u);
}

// No repository: nothing is listed, and under Berlin's summer time the names
// carry the local time that GNU date gives for the same instant.
TEST_F(ExportsTest, NoRepositoryListsNothingAndNamesTakeTheLocalTime) {
  zone("Europe/Berlin");
  script({});  // the stateful stand-in answers the version query
  auto state = fixed_state(AppConfig{});
  const std::string local =
      shell_output("TZ=Europe/Berlin date -d @" + std::to_string(time::unix_seconds(kNow)) + " '+%Y-%m-%d %H-%M-%S'");
  ASSERT_EQ(local, "2026-07-04 23-30-05\n");
  std::map<std::string, std::string> text;
  for (const auto& k : kinds()) {
    auto written = k.run(*state, out_.string());
    ASSERT_TRUE(written.ok()) << k.name << ": " << written.error();
    EXPECT_EQ(fs::path(*written).filename().string(), k.stem + (" " + local.substr(0, 19)) + k.extension);
    text[k.name] = read_file(*written);
  }
  const auto runs = invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], json::Json::array({"--version"}));

  for (const char* line : {"- Protected folders: 0\n", "- Recovery points: 0\n", "- Latest snapshot: none\n",
                           "- Latest protected files: 0\n", "- Latest protected bytes: 0\n",
                           "- Latest content verification: not verified\n", "- Verification errors: 0\n",
                           "- Schedule: paused\n", "Generated: 2026-07-04T21:30:05.250+00:00\n"}) {
    EXPECT_NE(text["report"].find(line), std::string::npos) << line;
  }
  EXPECT_NE(text["kit"].find("\nLocal repository copies configured: 0\nCloud replica configured: no\n"),
            std::string::npos);
  const auto diagnostics = json::Json::parse(text["diagnostics"]);
  EXPECT_EQ(diagnostics["checks"]["recoveryPointCount"], 0);
  EXPECT_EQ(diagnostics["checks"]["primaryRepositoryConnected"], false);
  EXPECT_EQ(diagnostics["checks"]["latestRecoveryPointVerified"], false);
  EXPECT_EQ(diagnostics["engine"]["available"], true);
  EXPECT_EQ(diagnostics["engine"]["version"].get<std::string>().substr(0, 13), "0.23.1 build:");
  const auto manifest = json::Json::parse(text["manifest"]);
  EXPECT_EQ(manifest["evidence"]["recoveryPointCount"], 0);
  EXPECT_EQ(manifest["evidence"]["localRepositoryCount"], 0);
  EXPECT_TRUE(manifest["evidence"]["latestRecoveryPointAt"].is_null());
  EXPECT_TRUE(manifest["evidence"]["latestVerification"].is_null());
  EXPECT_TRUE(manifest["device"]["organizationName"].is_null());
  EXPECT_EQ(manifest["generatedAt"], kNowText);
}

TEST_F(ExportsTest, MissingEngineFailsReportAndManifestOnlyAndFolderStatesAreCounted) {
  AppConfig config;
  config.repository_path = dir_.string() + "/gone/Vyr Repository";  // its folder is never examined
  const std::string kept = folder("home/kept"), deleted = folder("home/deleted"), replaced = folder("home/replaced");
  config.sources = {deleted, kept, replaced};
  fs::remove(deleted);
  fs::remove(replaced);
  write_file(replaced, "now a file");
  auto state = fixed_state(config, dir_ / "no-engine-here/kopia");

  for (const char* name : {"report", "manifest"}) {
    auto answer = kind(name).run(*state, out_.string());
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), "The Vyr backup engine is not installed correctly.") << name;
  }
  EXPECT_TRUE(entries(out_).empty());
  ASSERT_TRUE(export_recovery_kit(*state, out_.string()).ok());
  auto written = export_diagnostics(*state, out_.string());
  ASSERT_TRUE(written.ok()) << written.error();
  const auto d = json::Json::parse(read_file(*written));
  EXPECT_EQ(json::to_compact(d["engine"]),
            R"({"available":false,"message":"The Vyr backup engine is not installed correctly.","version":null})");
  EXPECT_EQ(d["checks"]["primaryRepositoryConnected"], true);
  EXPECT_EQ(d["checks"]["recoveryPointCount"], 0);
  EXPECT_EQ(d["checks"]["configuredSourceCount"], 3);
  EXPECT_EQ(d["checks"]["unavailableSourceCount"], 2);
}

TEST_F(ExportsTest, FailingListingWritesNothing) {
  AppConfig config;
  config.repository_path = folder("drive/Vyr Repository");
  auto state = fixed_state(config);
  script({Step{1, "", "unable to open the repository\n"}, answer("0.23.1 build: x from: kopia/kopia\n"),
          Step{1, "", "unable to open the repository\n"}, answer("[not json")});
  EXPECT_EQ(export_recovery_report(*state, out_.string()).error(), "Backup engine: unable to open the repository");
  EXPECT_EQ(export_diagnostics(*state, out_.string()).error(), "Backup engine: unable to open the repository");
  EXPECT_EQ(export_device_manifest(*state, out_.string()).error(), "Vyr could not understand the snapshot history.");
  EXPECT_TRUE(entries(out_).empty());
  // A text that the writer could only replace: nothing is written either.
  auto bad = fixed_state([] {
    AppConfig c;
    c.business.organization_name = "Praxis \xFF";
    return c;
  }());
  EXPECT_EQ(export_device_manifest(*bad, out_.string()).error(), "Vyr could not prepare the device manifest.");
  EXPECT_TRUE(entries(out_).empty());
}

TEST_F(ExportsTest, KitCountsLocalCopiesAndTakesNoLockNorEngine) {
  const std::string repo = folder("drive/Vyr Repository"), second = folder("usb/Replica");
  struct Case {
    std::optional<std::string> primary, secondary;
    bool cloud;
    const char* lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, "Local repository copies configured: 0\nCloud replica configured: no\n"},
      {repo, std::nullopt, true, "Local repository copies configured: 1\nCloud replica configured: yes\n"},
      {std::nullopt, second, false, "Local repository copies configured: 1\nCloud replica configured: no\n"},
      {repo, second, true, "Local repository copies configured: 2\nCloud replica configured: yes\n"},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.repository_path = c.primary;
    config.secondary_repository_path = c.secondary;
    if (c.cloud) config.cloud_replica = core::CloudReplicaConfig{};
    auto state = fixed_state(config);
    // Another job holds the operation lock the whole time.
    auto permit = state->operation_lock.acquire();
    auto written = export_recovery_kit(*state, out_.string());
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_NE(read_file(*written).find(c.lines), std::string::npos) << c.lines;
  }
  EXPECT_EQ(logged_count(), 0u);
}

TEST_F(ExportsTest, DestinationsAndABrokenConfigurationAnswerEachCommandsSentence) {
  write_file(dir_ / "plain.txt", "a file");
  fs::create_directory_symlink(out_, dir_ / "via-link");
  script({});
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto state = fixed_state(AppConfig{});
    EXPECT_EQ(k.run(*state, "").error(), std::string("The selected ") + k.role + " is no longer available.");
    EXPECT_EQ(k.run(*state, (dir_ / "plain.txt").string()).error(),
              std::string("The selected ") + k.role + " is not a folder.");
    auto linked = k.run(*state, (dir_ / "via-link").string() + "/");
    ASSERT_TRUE(linked.ok()) << linked.error();
    EXPECT_EQ(*linked, out_.string() + "/" + k.stem + " " + kNowName + k.extension);
    core::testing::break_mutex(state->app_config);
    EXPECT_EQ(k.run(*state, out_.string()).error(), "Vyr's local state is temporarily unavailable.");
  }
  EXPECT_EQ(entries(out_).size(), 4u);
}

// What someone else put at the export's predictable name: a link is not
// followed, a FIFO does not block, and an earlier export is overwritten.
TEST_F(ExportsTest, OnlyARegularFileAtTheNameIsWritten) {
  script({});
  auto state = fixed_state(AppConfig{});
  const fs::path victim = dir_ / "victim.txt";
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    const fs::path at = out_ / (std::string(k.stem) + " " + kNowName + k.extension);
    write_file(victim, "the user's own file");
    fs::create_symlink(victim, at);
    EXPECT_EQ(k.run(*state, out_.string()).error(), std::string(k.save) + "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_file(victim), "the user's own file");
    fs::remove(at);

    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return k.run(*state, out_.string()); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the stuck writer go, so the failure is reported rather than hung.
      const int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
      pending.wait();
      ::close(reader);
      FAIL() << "the export waited for a reader of the FIFO";
    }
    EXPECT_EQ(pending.get().error(), std::string(k.save) + "No such device or address (os error 6)");
    // With a reader there, it is still no file to write.
    const int reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(k.run(*state, out_.string()).error(), std::string(k.save) + "Invalid argument (os error 22)");
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    fs::remove(at);

    write_file(at, std::string(100000, 'x'));  // an earlier, longer export
    auto written = k.run(*state, out_.string());
    ASSERT_TRUE(written.ok()) << written.error();
    const std::string text = read_file(at);
    EXPECT_EQ(text.find("xxxxxxxxxx"), std::string::npos);
    EXPECT_EQ(text.back(), std::string(k.extension) == ".md" ? '\n' : '}');
  }
}

}  // namespace
}  // namespace vyr::copies
