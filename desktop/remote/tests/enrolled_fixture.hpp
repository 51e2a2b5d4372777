/*
 * Gives each test an enrolled target on disk that it can fill with points and evidence. SetUp
 * points the data home into a temporary folder first, then stores the secrets, makes the
 * repository folder and writes the configuration that names it. Tests add points with publish()
 * and build evidence records with evidence_of(), which share the fixed repository id with the
 * configuration. The paths, the environment and the secret store belong to the fixture, so nothing
 * carries over from one test to the next.
 */
#pragma once
// An enrolled target without a relay: config.json, the repository with
// points written by the agent-side writer and stored as the receive cycle
// stores them, the identity in an in-memory store, and the evidence store in
// a temporary data home.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../target-service/repository/tests/store_fixture.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/memory_secret_store.hpp"
#include "vyr/state/evidence.hpp"
#include "vyr/state/state_directory.hpp"
#include "vyr/test_support/files.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::remote::testing {

namespace fs = std::filesystem;
namespace rt = vyr::repository::testing;

inline constexpr const char* kRepositoryId = "repo_desktop_0001";
inline constexpr const char* kAgentId = "dev_agent_desktop_0000001";

// Only the repository path varies. The two public keys are short fixed texts that are not derived
// from the secrets SetUp stores, so nothing here can rely on the two matching.
inline client::TargetConfig config_for(const fs::path& repository) {
  client::TargetConfig c;
  c.schema = "vyr.target-config.v1";
  c.device_id = "dev_target_desktop_000001";
  c.tenant_id = "tenant-1";
  c.repository_id = kRepositoryId;
  c.signing_public_key = "AAAA";
  c.encryption_public_key = "AAAA";
  c.api_origin = "https://api.relay.test";
  c.connect_origin = "https://connect.relay.test";
  c.service_key_id = "svc-test-1";
  c.repository_path = repository;
  c.enrolled_at = "2026-01-01T00:00:00+00:00";
  return c;
}

class EnrolledTarget : public ::testing::Test {
 protected:
  // The data home must be set before enrol(), because config_path() asks for the default state
  // directory at the time of the call. A fatal failure in here makes gtest skip the test body.
  void SetUp() override {
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
    const auto secret = rt::root_secret();
    ASSERT_TRUE(secrets_.put(rt::root_secret(), rt::root_secret(), secret).ok());
    fs::create_directories(repository());
    enrol(repository());
  }

  fs::path repository() const { return dir_.path() / "repository"; }
  fs::path config_path() const { return *state::config::default_state_directory() / "config.json"; }
  fs::path evidence_path() const { return *state::evidence::default_path(); }
  // A folder to restore into.
  fs::path place(const std::string& name) const {
    fs::create_directories(dir_.path() / name);
    return dir_.path() / name;
  }

  // Can be called again to point the configuration at another folder. publish() does not follow it
  // and goes on writing to repository().
  void enrol(const fs::path& repository_path) {
    ASSERT_TRUE(client::config::save_atomic(config_path(), config_for(repository_path)).ok());
  }

  // Publishes a point of `entries` as `commit_id`.
  void publish(const std::string& commit_id, const std::vector<rt::aw::SourceEntry>& entries,
               const std::string& committed_at = "2026-01-02T03:05:00+00:00") {
    // The repository is opened anew on each call, and the point's objects are stored before the
    // commit that names them. A failed ASSERT leaves only this helper; the calling test carries
    // on.
    auto repo = repository::TargetRepository::open(repository());
    ASSERT_TRUE(repo.ok());
    const auto point = rt::build_point(entries, "snap-" + commit_id);
    rt::store_point(*repo, rt::repository_keys(), point);
    ASSERT_TRUE(rt::commit_point(*repo, commit_id, point, committed_at).ok());
  }

 public:
  // Static and public, so that code outside the fixture's tests can build records too.
  // files_verified is a fixed 1 and is not counted from the commit.
  static state::AgentVerificationEvidence evidence_of(const std::string& commit_id, const std::string& verified_at,
                                                      const std::string& ack = "acknowledged") {
    state::AgentVerificationEvidence e;
    e.schema = std::string(state::kEvidenceSchema);
    e.agent_device_id = kAgentId;
    e.repository_id = kRepositoryId;
    e.commit_id = commit_id;
    e.verified_at = verified_at;
    e.files_verified = 1;
    e.protection_status = "protected";
    e.ack_status = ack;
    return e;
  }

 protected:
  test_support::TempDir dir_;
  test_support::ScopedEnv env_;
  platform::MemorySecretStore memory_;
  // Built on memory_, so it must stay declared after it.
  client::TargetSecretStore secrets_{memory_};
};

// A small tree: a folder with a file and an empty file, and a top file.
inline std::vector<rt::aw::SourceEntry> small_tree(const std::string& tag) {
  // The folder comes before its contents. The tag ends the text of docs/a.txt and readme, so trees
  // with different tags differ in those two files, while docs/empty stays the same; with the tag
  // "x", readme has 3001 bytes.
  return {{"docs", true, "", 0750, 0},
          {"docs/a.txt", false, "alpha " + tag, 0640, 1'700'000'000'000'000'000},
          {"docs/empty", false, "", 0600, 0},
          {"readme", false, std::string(3000, 'r') + tag, 0644, 0}};
}

}  // namespace vyr::remote::testing
