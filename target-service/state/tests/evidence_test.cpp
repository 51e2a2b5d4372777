#include "vyr/state/evidence.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "vyr/test_support/files.hpp"
#include "vyr/common/json.hpp"

namespace vyr::state {
namespace {

using vyr::test_support::mode_of;
using vyr::test_support::read_file;
using vyr::test_support::run_command;
using vyr::test_support::TempDir;
using vyr::test_support::write_file;
using vyr::json::Json;

std::string agent(int n) {
  std::string id = "dev_agent" + std::to_string(n);
  id.resize(24, 'x');
  return id;
}

AgentVerificationEvidence make(const std::string& agent_id, const std::string& commit,
                               const std::string& verified_at, const char* ack,
                               std::uint64_t files = 3, const char* repo = "repo_main01") {
  repository::SnapshotVerification v{commit, files, 2, files, files * 100, 0};
  auto r = AgentVerificationEvidence::verified(agent_id, repo, commit, verified_at, v, ack);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return *r;
}

std::vector<AgentVerificationEvidence> load_ok(const std::filesystem::path& p) {
  auto r = evidence::load(p);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::vector<AgentVerificationEvidence>{};
}

TEST(EvidenceRecord, VerifiedBuildsAndBinds) {
  repository::SnapshotVerification v{"commit-0001", 0, 4, 0, 0, 0};
  auto empty = AgentVerificationEvidence::verified(agent(1), "repo_main01", "commit-0001",
                                                   "2026-01-02T03:04:05Z", v, "pending");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->protection_status, "empty");
  EXPECT_EQ(empty->directories_verified, 4u);

  auto other = AgentVerificationEvidence::verified(agent(1), "repo_main01", "commit-0002",
                                                   "2026-01-02T03:04:05Z", v, "pending");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "VYR target verification evidence binding is invalid");
}

TEST(EvidenceRecord, ValidateRules) {
  struct Case {
    const char* name;
    std::function<void(AgentVerificationEvidence&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, true},
      {"files 0 but protected", [](auto& r) { r.files_verified = 0; }, false},
      {"files 3 but empty", [](auto& r) { r.protection_status = "empty"; }, false},
      {"errors 1", [](auto& r) { r.errors = 1; }, false},
      {"ack in capitals", [](auto& r) { r.ack_status = "PENDING"; }, false},
      {"acknowledged", [](auto& r) { r.ack_status = "acknowledged"; }, true},
      {"agent 23 bytes", [](auto& r) { r.agent_device_id.resize(23); }, false},
      {"agent 96 bytes", [](auto& r) { r.agent_device_id.resize(96, 'a'); }, true},
      {"agent 97 bytes", [](auto& r) { r.agent_device_id.resize(97, 'a'); }, false},
      {"agent without dev_", [](auto& r) { r.agent_device_id[0] = 'D'; }, false},
      {"agent with a dot", [](auto& r) { r.agent_device_id[10] = '.'; }, false},
      {"repository 9 bytes", [](auto& r) { r.repository_id = "repo_1234"; }, false},
      {"repository 10 bytes", [](auto& r) { r.repository_id = "repo_12345"; }, true},
      {"repository without repo_", [](auto& r) { r.repository_id = "rep0_12345"; }, false},
      {"commit 7 bytes", [](auto& r) { r.commit_id = "commit1"; }, false},
      {"time not RFC 3339", [](auto& r) { r.verified_at = "2026-01-02 03:04"; }, false},
      {"record schema of the store",
       [](auto& r) { r.schema = "vyr.target-verification-evidence-store.v1"; }, false},
  };
  for (const Case& c : cases) {
    auto r = make(agent(1), "commit-0001", "2026-01-02T03:04:05Z", "pending");
    c.change(r);
    auto v = r.validate();
    EXPECT_EQ(v.ok(), c.valid) << c.name;
    if (!v.ok()) {
      EXPECT_EQ(v.error().message(), "VYR target verification evidence is invalid");
    }
  }
}

TEST(EvidenceStore, FirstSaveCreatesPrivateFolderAndFileInFileForm) {
  TempDir dir;
  const auto path = dir / "state/sub/verification-evidence.json";
  EXPECT_TRUE(load_ok(path).empty());
  auto rec = make(agent(1), "commit-0001", "2026-01-02T03:04:05Z", "pending");
  ASSERT_TRUE(evidence::save_latest(path, rec).ok());
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // The file form checked against Python's json module.
  const std::string text = read_file(path);
  const std::string python = run_command(
      "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "sys.stdout.write(json.dumps(d, indent=2) + \"\\n\")' '" + path.string() + "'");
  EXPECT_EQ(text, python);
  EXPECT_EQ(text.substr(0, 59),
            "{\n  \"schema\": \"vyr.target-verification-evidence-store.v1\",\n");
  auto loaded = load_ok(path);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], rec);
}

TEST(EvidenceStore, ReplaceAndKeepNewestPerAgent) {
  TempDir dir;
  const auto path = dir / "verification-evidence.json";
  auto pending = make(agent(1), "commit-0001", "2026-01-02T03:04:05Z", "pending");
  ASSERT_TRUE(evidence::save_latest(path, pending).ok());
  auto acked = pending;
  acked.ack_status = "acknowledged";
  ASSERT_TRUE(evidence::save_latest(path, acked).ok());
  auto records = load_ok(path);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], acked);

  // A later pending record keeps the acknowledged one beside it.
  auto next = make(agent(1), "commit-0002", "2026-01-02T04:00:00Z", "pending");
  ASSERT_TRUE(evidence::save_latest(path, next).ok());
  records = load_ok(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], acked);
  EXPECT_EQ(records[1], next);

  // Another agent's records stay; an acknowledgement of agent 1 in another
  // repository removes all of agent 1's records.
  auto other = make(agent(2), "commit-0009", "2026-01-02T03:30:00Z", "acknowledged");
  ASSERT_TRUE(evidence::save_latest(path, other).ok());
  auto elsewhere =
      make(agent(1), "commit-0003", "2026-01-02T05:00:00Z", "acknowledged", 1, "repo_other1");
  ASSERT_TRUE(evidence::save_latest(path, elsewhere).ok());
  records = load_ok(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], other);
  EXPECT_EQ(records[1], elsewhere);
}

TEST(EvidenceStore, KeepsTheNewest1024InTextOrder) {
  TempDir dir;
  const auto path = dir / "verification-evidence.json";
  // Write 1024 records directly, with two equal times at the front.
  Json store = Json::object();
  store["schema"] = "vyr.target-verification-evidence-store.v1";
  store["records"] = Json::array();
  for (int i = 0; i < 1024; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-02T%02d:%02d:00Z", 1 + i / 60, i % 60);
    std::string at = i < 2 ? std::string("2026-01-02T00:00:00Z") : std::string(when);
    store["records"].push_back(make(agent(i), "commit-" + std::to_string(10000 + i), at,
                                    "acknowledged")
                                   .to_json());
  }
  write_file(path, vyr::json::to_file_form(store) + "\n", 0600);
  ASSERT_EQ(load_ok(path).size(), 1024u);

  auto newest = make(agent(5000), "commit-new01", "2026-01-03T00:00:00Z", "pending");
  ASSERT_TRUE(evidence::save_latest(path, newest).ok());
  auto records = load_ok(path);
  ASSERT_EQ(records.size(), 1024u);
  // Of the two equal smallest texts, the first went and the second stayed.
  EXPECT_EQ(records.front().agent_device_id, agent(1));
  EXPECT_EQ(records.back(), newest);

  // A text that sorts before all others is saved and then pushed out at once.
  auto oldest = make(agent(6000), "commit-old01", "2025-01-01T00:00:00Z", "pending");
  ASSERT_TRUE(evidence::save_latest(path, oldest).ok());
  records = load_ok(path);
  ASSERT_EQ(records.size(), 1024u);
  EXPECT_EQ(records.front().agent_device_id, agent(1));
}

TEST(EvidenceStore, RefusedFilesBlockLoadAndSave) {
  TempDir dir;
  const std::string good = [] {
    Json store = Json::object();
    store["schema"] = "vyr.target-verification-evidence-store.v1";
    store["records"] = Json::array();
    store["records"].push_back(
        make(agent(1), "commit-0001", "2026-01-02T03:04:05Z", "acknowledged").to_json());
    return vyr::json::to_file_form(store) + "\n";
  }();
  const std::string unsafe = "VYR target verification evidence permissions are unsafe";
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make_path;
    std::string error;
  };
  const Case cases[] = {
      {"mode 0640",
       [&] { write_file(dir / "a/e.json", good, 0640); return dir / "a/e.json"; }, unsafe},
      {"symbolic link to a valid file",
       [&] {
         write_file(dir / "b/real.json", good, 0600);
         std::filesystem::create_symlink(dir / "b/real.json", dir / "b/e.json");
         return dir / "b/e.json";
       },
       unsafe},
      {"dangling symbolic link",
       [&] {
         std::filesystem::create_directories(dir / "c");
         std::filesystem::create_symlink(dir / "c/none.json", dir / "c/e.json");
         return dir / "c/e.json";
       },
       unsafe},
      {"1,048,577 bytes",
       [&] {
         write_file(dir / "d/e.json", good + std::string(1048577 - good.size(), ' '), 0600);
         return dir / "d/e.json";
       },
       "VYR target verification evidence is too large"},
      {"store schema is the record schema",
       [&] {
         std::string text = good;
         text.replace(text.find("-store.v1"), 9, ".v1");
         write_file(dir / "f/e.json", text, 0600);
         return dir / "f/e.json";
       },
       "VYR target verification evidence is invalid"},
      {"records missing",
       [&] {
         write_file(dir / "g/e.json",
                    "{\"schema\":\"vyr.target-verification-evidence-store.v1\"}", 0600);
         return dir / "g/e.json";
       },
       "VYR target verification evidence is malformed"},
      {"repeated key",
       [&] {
         std::string text = good;
         text.insert(2, "\"records\": [],\n");
         write_file(dir / "h/e.json", text, 0600);
         return dir / "h/e.json";
       },
       "VYR target verification evidence is malformed"},
      {"invalid record",
       [&] {
         std::string text = good;
         text.replace(text.find("\"acknowledged\""), 14, "\"ACKNOWLEDGED\"");
         write_file(dir / "i/e.json", text, 0600);
         return dir / "i/e.json";
       },
       "VYR target verification evidence is invalid"},
      // Metadata that cannot be read is not an empty store.
      {"path below a regular file",
       [&] {
         write_file(dir / "j", "not a folder", 0600);
         return dir / "j/e.json";
       },
       "VYR target storage operation failed"},
  };
  for (const Case& c : cases) {
    const auto path = c.make_path();
    std::string before;
    if (std::filesystem::is_regular_file(path)) before = read_file(path);
    auto loaded = evidence::load(path);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().message(), c.error) << c.name;
    auto saved = evidence::save_latest(
        path, make(agent(2), "commit-0002", "2026-01-03T00:00:00Z", "acknowledged"));
    ASSERT_FALSE(saved.ok()) << c.name;
    EXPECT_EQ(saved.error().message(), c.error) << c.name;
    if (!before.empty()) {
      EXPECT_EQ(read_file(path), before) << c.name;
    }
  }
}

TEST(EvidenceStore, InvalidRecordAndBadPathWriteNothing) {
  TempDir dir;
  const auto path = dir / "verification-evidence.json";
  auto bad = make(agent(1), "commit-0001", "2026-01-02T03:04:05Z", "pending");
  bad.errors = 1;
  auto r = evidence::save_latest(path, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "VYR target verification evidence is invalid");
  EXPECT_FALSE(std::filesystem::exists(path));

  auto good = make(agent(1), "commit-0001", "2026-01-02T03:04:05Z", "pending");
  auto no_parent = evidence::save_latest("verification-evidence.json", good);
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "VYR target verification evidence path is invalid");
}

// Desktop and receiver saving at once: the lock keeps every process's record.
TEST(EvidenceStore, ConcurrentSavesFromProcessesLoseNothing) {
  TempDir dir;
  const auto path = dir / "verification-evidence.json";
  constexpr int kProcesses = 6;
  constexpr int kSaves = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kSaves; ++i) {
        char when[32];
        std::snprintf(when, sizeof when, "2026-01-02T03:%02d:%02dZ", p, i);
        repository::SnapshotVerification v{"commit-" + std::to_string(1000 + i), 1, 1, 1, 1, 0};
        auto rec = AgentVerificationEvidence::verified(
            agent(100 + p * 100 + i), "repo_main01", v.commit_id, when, v, "pending");
        if (!rec || !evidence::save_latest(path, *rec)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto records = load_ok(path);
  std::set<std::string> agents;
  for (const auto& r : records) agents.insert(r.agent_device_id);
  EXPECT_EQ(agents.size(), static_cast<std::size_t>(kProcesses * kSaves));
}

}  // namespace
}  // namespace vyr::state
