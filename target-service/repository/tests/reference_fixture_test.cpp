// Objects and a segmented manifest written by an independent Python script
// (cryptography, hmac/hashlib, json, the zstd command), opened by the reader;
// the agent-side writer reproduces the script's object byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"
#include "vyr/test_support/source_tree.hpp"
#include "vyr/repository/manifest_set.hpp"

namespace vyr::repository {
namespace {

namespace fs = std::filesystem;
namespace aw = agent_writer;
using testing::hex;
using testing::read_file;
using testing::unhex;

class ReferenceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = vyr::test_support::source_root();
    dir = fs::path(::testing::TempDir()) / ("vyr-repo-fixture-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    process::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {(fs::path(source) / "target-service/repository/tests/reference/agent_fixture.py").string(),
                dir.string()};
    auto run = process::run_capture(cmd);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->exit.success()) << run->err;
    auto parsed = json::parse_strict(read_file(dir / "fixture.json"));
    ASSERT_TRUE(parsed.ok());
    fixture = *parsed;
    const auto secret_bytes = unhex(fixture["secret"].get<std::string>());
    ASSERT_EQ(secret_bytes.size(), 32u);
    std::copy(secret_bytes.begin(), secret_bytes.end(), secret.begin());
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string object_file(const std::string& id) const {
    return read_file(dir / "objects" / id.substr(0, 2) / (id + ".vyrobj"));
  }

  fs::path dir;
  json::Json fixture;
  std::array<std::uint8_t, 32> secret{};
};

TEST_F(ReferenceFixture, KeysMatchThePythonDerivation) {
  const RepositoryKeys keys = testing::reader_keys(secret);
  EXPECT_EQ(hex(keys.identifier_key()), fixture["keys"]["identifier"]);
  EXPECT_EQ(hex(keys.chunk_key()), fixture["keys"]["chunk"]);
  EXPECT_EQ(hex(keys.manifest_key()), fixture["keys"]["manifest"]);
}

TEST_F(ReferenceFixture, SmallObjectOpensAndIsReproducedByteForByte) {
  const json::Json& small = fixture["small"];
  const std::string id = small["id"];
  const std::string file = object_file(id);
  auto object = ProtectedObject::decode(file);
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_TRUE(object->compressed);
  EXPECT_EQ(object->content_id.to_text(), id);
  const RepositoryKeys keys = testing::reader_keys(secret);
  auto content = open_chunk(keys, *object);
  ASSERT_TRUE(content.ok()) << content.error();
  EXPECT_EQ(hex(*content), small["content"]);

  aw::SealOptions o;
  o.compress = true;
  o.zstd_level = 3;
  const auto nonce = unhex(small["nonce"].get<std::string>());
  o.nonce.emplace();
  std::copy(nonce.begin(), nonce.end(), o.nonce->begin());
  const auto plain = unhex(small["content"].get<std::string>());
  const std::string rewritten =
      aw::seal_object(aw::derive_keys(secret), std::string(plain.begin(), plain.end()), o);
  EXPECT_EQ(hex(testing::bytes_of(rewritten)), hex(testing::bytes_of(file)));
  EXPECT_EQ(aw::sha256_hex(file), small["sha256"]);
}

TEST_F(ReferenceFixture, SegmentedManifestOpensToThePythonRecord) {
  const json::Json& point = fixture["point"];
  std::vector<std::string> ids;
  for (const auto& id : point["objects"]) ids.push_back(id);
  const RepositoryKeys keys = testing::reader_keys(secret);
  auto root = ProtectedObject::decode(object_file(point["root"]));
  ASSERT_TRUE(root.ok());
  auto set = open_manifest_set(keys, *root, ids, [this](std::string_view id) -> Result<std::string, RemoteRepositoryError> {
    return object_file(std::string(id));
  });
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->segmented);
  ASSERT_EQ(set->segment_ids.size(), point["segments"].size());
  for (std::size_t i = 0; i < set->segment_ids.size(); ++i) {
    EXPECT_EQ(set->segment_ids[i].to_text(), point["segments"][i]);
  }

  // Field by field against the script's record, then byte for byte against
  // Python's compact json.dumps.
  const json::Json& expected = point["manifest"];
  const SnapshotManifest& m = set->manifest;
  EXPECT_EQ(m.snapshot_id, expected["snapshotId"]);
  EXPECT_EQ(m.source_id, expected["sourceId"]);
  EXPECT_EQ(m.created_at, expected["createdAt"]);
  ASSERT_EQ(m.entries.size(), expected["entries"].size());
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    const json::Json& e = expected["entries"][i];
    SCOPED_TRACE(e["relativePath"].get<std::string>());
    EXPECT_EQ(m.entries[i].relative_path, e["relativePath"]);
    EXPECT_EQ(m.entries[i].kind == ManifestEntryKind::Directory ? "directory" : "file", e["kind"]);
    EXPECT_EQ(m.entries[i].plaintext_length, e["plaintextLength"]);
    EXPECT_EQ(m.entries[i].modified_unix_nanos, e["modifiedUnixNanos"].get<std::int64_t>());
    EXPECT_EQ(m.entries[i].unix_mode.has_value(), !e["unixMode"].is_null());
    ASSERT_EQ(m.entries[i].chunks.size(), e["chunks"].size());
    for (std::size_t j = 0; j < m.entries[i].chunks.size(); ++j) {
      const ManifestChunk& chunk = m.entries[i].chunks[j];
      EXPECT_EQ(chunk.content_id.to_text(), e["chunks"][j]["contentId"]);
      auto chunk_object = ProtectedObject::decode(object_file(chunk.content_id.to_text()));
      ASSERT_TRUE(chunk_object.ok());
      auto content = open_chunk(keys, *chunk_object);
      ASSERT_TRUE(content.ok()) << content.error();
      EXPECT_EQ(content->size(), chunk.plaintext_length);
    }
  }
  EXPECT_EQ(*m.canonical_bytes(), read_file(dir / "manifest.json"));
}

}  // namespace
}  // namespace vyr::repository
