// The agent-side writer's command line: a folder sealed into a repository
// directory opens with the reader, segments and all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/process.hpp"
#include "vyr/repository/manifest_set.hpp"

namespace vyr::repository {
namespace {

namespace fs = std::filesystem;

// Runs the writer program as a child process on a small source tree, then follows its printed
// identifiers back through the reader: root manifest, segments, entries and finally the chunks of
// the larger file. The ASSERT checks leave the test at once, so a failed run keeps its folder for
// inspection.
TEST(AgentWriterCli, SealedFolderOpensWithTheReader) {
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  // The process id keeps test processes running side by side apart; remove_all clears what an
  // earlier failed run with the same id left behind.
  const fs::path dir = fs::path(::testing::TempDir()) / ("vyr-agent-cli-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "source/sub");
  {
    // Each stream is a temporary, closed at the end of its statement, so the contents are written
    // out before the writer starts.
    std::ofstream(dir / "source/sub/a.txt") << std::string(700'000, 'a');
    std::ofstream(dir / "source/b.txt") << "b";
    const auto secret = testing::test_secret();
    std::ofstream(dir / "secret", std::ios::binary)
        .write(reinterpret_cast<const char*>(secret.data()), static_cast<std::streamsize>(secret.size()));
  }
  ::chmod((dir / "source/b.txt").c_str(), 0640);

  process::Command cmd;
  cmd.program = fs::path(bin) / "vyr-agent-writer";
  cmd.args = {"point", "--secret-file", (dir / "secret").string(), "--source", (dir / "source").string(),
              "--repository", (dir / "repo").string(), "--segment-size", "100", "--chunk-size", "262144"};
  auto run = process::run_capture(cmd);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->exit.success()) << run->err;

  // The output is read as pairs of a word and a value: "manifest" names the root object, each
  // "object" adds an identifier in printed order, and other words are skipped.
  std::istringstream lines(run->out);
  std::string word, value, root;
  std::vector<std::string> ids;
  while (lines >> word >> value) {
    if (word == "manifest") root = value;
    if (word == "object") ids.push_back(value);
  }
  // Objects lie in subfolders named after the first two characters of their identifier.
  auto object_file = [&](std::string_view id) {
    return testing::read_file(dir / "repo/objects" / std::string(id.substr(0, 2)) / (std::string(id) + ".vyrobj"));
  };
  const RepositoryKeys keys = testing::reader_keys();
  auto decoded = ProtectedObject::decode(object_file(root));
  ASSERT_TRUE(decoded.ok());
  // The reader fetches objects through this callback, straight from the files, without opening the
  // folder as a TargetRepository.
  auto set = open_manifest_set(keys, *decoded, ids,
                               [&](std::string_view id) -> Result<std::string, RemoteRepositoryError> {
                                 return object_file(id);
                               });
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->segmented);
  const auto& entries = set->manifest.entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].relative_path, "b.txt");
  // This mode was set by chmod after creation, so the umask of the test process has no part in it.
  EXPECT_EQ(entries[0].unix_mode, 0640u);
  EXPECT_EQ(entries[1].kind, ManifestEntryKind::Directory);
  EXPECT_EQ(entries[2].relative_path, "sub/a.txt");
  // 700,000 bytes in chunks of 262,144 make two full ones and a last one of 175,712.
  ASSERT_EQ(entries[2].chunks.size(), 3u);
  // Only the total length is compared, not the bytes themselves.
  std::uint64_t restored = 0;
  for (const ManifestChunk& c : entries[2].chunks) {
    auto chunk = ProtectedObject::decode(object_file(c.content_id.to_text()));
    ASSERT_TRUE(chunk.ok());
    auto content = open_chunk(keys, *chunk);
    ASSERT_TRUE(content.ok());
    restored += content->size();
  }
  EXPECT_EQ(restored, 700'000u);
  fs::remove_all(dir);
}

// A raw secret is read by its exact length, whatever its last byte; only
// the hex form may end in a line break.
TEST(AgentWriterCli, RawSecretEndingInALineBreakIsTheSecret) {
  const char* bin = std::getenv("VYR_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  const fs::path dir = fs::path(::testing::TempDir()) / ("vyr-agent-secret-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "plain", std::ios::binary) << "chunk content";
  auto secret = testing::test_secret();
  struct Form {
    const char* name;
    std::uint8_t last;
    bool hex;
  };
  for (const Form form : {Form{"raw, line feed last", 0x0A, false}, Form{"raw, carriage return last", 0x0D, false},
                          Form{"hex with a line feed", 0x0A, true}}) {
    SCOPED_TRACE(form.name);
    // In the hex form this byte becomes the text of two digits, so the only line break in that
    // file is the one appended below.
    secret[31] = form.last;
    {
      // The inner scope closes the stream before the writer reads the file, and trunc drops the
      // previous form's secret, which may be longer.
      std::ofstream out(dir / "secret", std::ios::binary | std::ios::trunc);
      const std::string raw(reinterpret_cast<const char*>(secret.data()), secret.size());
      out << (form.hex ? hex::encode(raw) + "\n" : raw);
    }
    process::Command cmd;
    cmd.program = fs::path(bin) / "vyr-agent-writer";
    cmd.args = {"seal", "--secret-file", (dir / "secret").string(), "--kind", "chunk", (dir / "plain").string(),
                (dir / "sealed").string()};
    auto run = process::run_capture(cmd);
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->exit.success()) << run->err;
    auto decoded = ProtectedObject::decode(testing::read_file(dir / "sealed"));
    ASSERT_TRUE(decoded.ok());
    // The reader's keys come from the secret in memory, not from the file, so a writer that read
    // other bytes would not match them.
    auto content = open_chunk(testing::reader_keys(secret), *decoded);
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(std::string(content->begin(), content->end()), "chunk content");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vyr::repository
