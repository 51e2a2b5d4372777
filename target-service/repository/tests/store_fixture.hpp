#pragma once
// Test-only: recovery points written by the agent-side writer (bytes this
// library did not write), stored and committed through the store, plus a
// source tree on disk to restore and compare against.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/test_support/files.hpp"

namespace vyr::repository::testing {

using namespace vyr::test_support;

namespace aw = vyr::agent_writer;

inline constexpr std::size_t kTestChunkSize = 262'144;

inline std::array<std::uint8_t, 32> root_secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x40 + 3 * i);
  return s;
}

inline std::string secret_hex() {
  auto s = root_secret();
  return vyr::hex::encode(s);
}

inline RepositoryKeys repository_keys() {
  auto s = root_secret();
  return *RepositorySecret(std::span<const std::uint8_t, 32>(s)).derive_keys();
}

inline aw::AgentKeys agent_keys() {
  auto s = root_secret();
  return aw::derive_keys(std::span<const std::uint8_t, 32>(s));
}

inline std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Reads a folder on disk as the agent would: every entry with its bytes and
// permission bits, paths relative and "/"-separated.
inline std::vector<aw::SourceEntry> read_source_tree(const fs::path& root) {
  std::vector<aw::SourceEntry> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    aw::SourceEntry e;
    e.path = fs::relative(it->path(), root).generic_string();
    e.directory = S_ISDIR(st.st_mode);
    e.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    e.modified_unix_nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                            st.st_mtim.tv_nsec;
    if (!e.directory) e.content = read_file(it->path());
    out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(),
            [](const aw::SourceEntry& a, const aw::SourceEntry& b) { return a.path < b.path; });
  return out;
}

struct ExpectedCounts {
  std::uint64_t files = 0, directories = 0, chunks = 0, bytes = 0;
};

// Counted from the source, not from any manifest.
inline ExpectedCounts expected_counts(const std::vector<aw::SourceEntry>& entries,
                                      std::size_t chunk_size = kTestChunkSize) {
  ExpectedCounts c;
  for (const auto& e : entries) {
    if (e.directory) {
      ++c.directories;
    } else {
      ++c.files;
      c.chunks += (e.content.size() + chunk_size - 1) / chunk_size;
      c.bytes += e.content.size();
    }
  }
  return c;
}

inline aw::RecoveryPoint build_point(const std::vector<aw::SourceEntry>& entries,
                                     const std::string& snapshot_id,
                                     std::size_t segment_size = 0,
                                     const std::string& created_at = "2026-01-02T03:04:05Z") {
  aw::PointSpec spec;
  spec.snapshot_id = snapshot_id;
  spec.created_at = created_at;
  spec.entries = entries;
  spec.chunk_size = kTestChunkSize;
  spec.segment_size = segment_size;
  return aw::build_recovery_point(agent_keys(), spec);
}

// The chunk objects of one file of the point, in order.
inline std::vector<std::string> chunks_of(const aw::RecoveryPoint& point, const std::string& path) {
  for (const auto& e : point.manifest.entries) {
    if (e.path != path) continue;
    std::vector<std::string> ids;
    for (const auto& c : e.chunks) ids.push_back(vyr::hex::encode(c.id));
    return ids;
  }
  return {};
}

// Stores every object of the point the way the receive cycle does.
inline void store_point(const TargetRepository& repo, const RepositoryKeys& keys,
                        const aw::RecoveryPoint& point) {
  for (const auto& [id, file] : point.objects) {
    const std::uint8_t kind = id == point.manifest_id ? 2 : 1;
    auto stored =
        repo.store_authenticated_encoded_object(keys, kind, id, aw::sha256_hex(file), file);
    ASSERT_TRUE(stored.ok()) << id << ": " << stored.error().message();
  }
}

// The relay's inventory: every object but the manifest.
inline std::vector<std::string> inventory(const aw::RecoveryPoint& point) {
  std::vector<std::string> ids;
  for (const auto& id : point.object_ids) {
    if (id != point.manifest_id) ids.push_back(id);
  }
  return ids;
}

inline Result<TargetCommit, RemoteRepositoryError> commit_point(
    const TargetRepository& repo, const std::string& commit_id, const aw::RecoveryPoint& point,
    const std::string& committed_at = "2026-01-02T03:05:00+00:00") {
  return repo.commit_snapshot(commit_id, point.manifest_id, point.manifest_sha256,
                              inventory(point), committed_at);
}

// "<type> <mode> <path>" per entry and the bytes of every file, as the
// coreutils see them (an outside reference for the comparison).
inline std::string tree_listing(const fs::path& root) {
  return run_command("cd '" + root.string() + "' && find . -mindepth 1 -printf '%y %m %P\\n' | LC_ALL=C sort");
}

inline bool trees_have_same_bytes(const fs::path& a, const fs::path& b) {
  return run_command("diff -r --no-dereference '" + a.string() + "' '" + b.string() +
                     "' >/dev/null && echo same || echo differ") == "same\n";
}

}  // namespace vyr::repository::testing
