// A repository tampered with as someone with write access to its folder
// would (a failing disk does the same by accident): no damaged point
// verifies, no restore puts a wrong byte under a final name, damage is
// repaired by storing the authentic bytes and never copied on.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "pair_forms.hpp"
#include "store_fixture.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {
namespace {

using namespace testing;
using Kind = RemoteRepositoryError::Kind;

// One small committed point: two files of one length, one file of two
// chunks, a folder, and a segmented manifest; beside it a second point.
struct Tampered {
  Tampered() {
    write_file(dir / "source/a.txt", random_bytes(700, 1), 0644);
    write_file(dir / "source/big.bin", random_bytes(300'000, 2), 0600);
    write_file(dir / "source/docs/c.txt", random_bytes(700, 3), 0640);
    entries = read_source_tree(dir / "source");
    point = build_point(entries, "snap-tamper", 400);
    other = build_point({{"other.txt", false, "the other point", 0644, 0}}, "snap-other");
    auto opened = TargetRepository::open(dir / "repo");
    EXPECT_TRUE(opened.ok());
    repo.emplace(std::move(*opened));
    store_point(*repo, keys, point);
    store_point(*repo, keys, other);
    EXPECT_TRUE(commit_point(*repo, "commit-0001", point).ok());
    EXPECT_TRUE(commit_point(*repo, "commit-0002", other, "2026-01-02T03:06:00+00:00").ok());
  }

  fs::path object_file(const std::string& id) const { return *repo->object_path(id); }
  fs::path commit_file(const std::string& id) const { return dir / "repo/commits" / (id + ".json"); }

  std::vector<std::string> chunks_of(const std::string& path) const { return testing::chunks_of(point, path); }

  // Verifies and restores commit-0001 as it now stands, with `workers`
  // threads. True when both were refused; counts every file under a final
  // name whose bytes are not the source's. `answer`, when given, receives
  // both sentences and the names the restore left.
  bool refused(std::size_t& wrong_files, unsigned workers = 1, std::string* answer = nullptr) {
    auto verified = repo->verify_snapshot("commit-0001", keys, Parallelism{workers});
    const fs::path dest = dir / "out";
    auto restored = repo->restore_snapshot("commit-0001", keys, dest, Parallelism{workers});
    if (answer != nullptr) {
      *answer = (verified ? std::string("verified") : verified.error().message()) + " | " +
                (restored ? std::string("restored") : restored.error().message()) + " |";
    }
    std::error_code ec;
    bool written = false;
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dest, ec)) {
      written = true;
      const auto rel = fs::relative(e.path(), dest);
      left.insert(rel.string());
      if (!e.is_regular_file()) continue;
      if (!fs::exists(dir / "source" / rel) || read_file(e.path()) != read_file(dir / "source" / rel)) {
        ++wrong_files;
      }
    }
    if (answer != nullptr) {
      for (const auto& name : left) *answer += " " + name;
    }
    // An empty folder is a fine destination for the next attempt, and far
    // cheaper than removing and making one each time.
    if (written) {
      fs::remove_all(dest);
      fs::create_directory(dest);
    }
    return !verified.ok() && !restored.ok();
  }

  // refused() with one worker, then again with 2 and 8: the same sentences
  // and the same names left, whatever the timing.
  bool refused_by_any_workers(std::size_t& wrong_files, const std::string& what) {
    std::string in_order;
    const bool first = refused(wrong_files, 1, &in_order);
    for (unsigned workers : {2u, 8u}) {
      std::string answer;
      EXPECT_EQ(refused(wrong_files, workers, &answer), first) << what << ", " << workers << " workers";
      EXPECT_EQ(answer, in_order) << what << ", " << workers << " workers";
    }
    return first;
  }

  TempDir dir;
  RepositoryKeys keys = repository_keys();
  std::vector<aw::SourceEntry> entries;
  aw::RecoveryPoint point, other;
  std::optional<TargetRepository> repo;
};

// Rewrites a file in place, without truncating it to nothing first: ext4
// flushes a file replaced that way on close, which would make the table
// take minutes instead of seconds.
void overwrite(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  ::close(fd);
}

struct Tally {
  std::size_t tried = 0, refused = 0, accepted_by_design = 0, wrong_files = 0;
};

std::ostream& operator<<(std::ostream& out, const Tally& t) {
  return out << t.tried << " tried, " << t.refused << " refused, " << t.accepted_by_design
             << " accepted by design, " << t.wrong_files << " wrong files";
}

// On each form of pair hashing: the table's point has chunks of equal and of
// unequal lengths, read back two at a time.
class TamperTable : public EachPairForm {};

TEST_P(TamperTable, NoDamagedPointVerifiesOrRestoresWrongBytes) {
  Tampered f;
  std::size_t wrong = 0;
  ASSERT_FALSE(f.refused(wrong));
  ASSERT_TRUE(f.repo->restore_snapshot("commit-0001", f.keys, f.dir / "whole").ok());
  ASSERT_TRUE(trees_have_same_bytes(f.dir / "source", f.dir / "whole"));
  ASSERT_FALSE(f.point.segment_ids.empty());
  const auto big = f.chunks_of("big.bin");
  ASSERT_EQ(big.size(), 2u);
  const std::string small = f.chunks_of("a.txt").at(0);
  ASSERT_EQ(f.point.objects.at(small).size(), f.point.objects.at(f.chunks_of("docs/c.txt").at(0)).size());

  std::map<std::string, Tally> table;
  // Flips one byte of a file, checks, puts the file back.
  auto flip_each = [&](const std::string& row, const fs::path& path, const std::vector<std::size_t>& offsets,
                       const std::function<bool(std::size_t)>& by_design,
                       const std::function<bool(std::size_t)>& lists_nothing = nullptr) {
    const std::string original = read_file(path);
    Tally& t = table[row];
    for (std::size_t at : offsets) {
      overwrite(path, aw::flip_byte(original, at, 0x01));
      ++t.tried;
      std::size_t wrong_here = 0;
      const bool refused = f.refused(wrong_here);
      t.wrong_files += wrong_here;
      if (refused) {
        ++t.refused;
      } else if (by_design && by_design(at)) {
        ++t.accepted_by_design;
      } else {
        ADD_FAILURE() << row << ": a flip at " << at << " was accepted";
      }
      // A commit whose recorded identifier no longer is its name is not
      // even listed.
      if (lists_nothing && lists_nothing(at)) {
        EXPECT_FALSE(f.repo->commits().ok()) << row << " at " << at;
        EXPECT_FALSE(f.repo->read_commit("commit-0001").ok()) << row << " at " << at;
      }
    }
    overwrite(path, original);
  };
  auto every = [](std::size_t n) {
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i;
    return v;
  };

  const fs::path manifest = f.object_file(f.point.manifest_id);
  flip_each("manifest object, every byte", manifest, every(read_file(manifest).size()), nullptr);

  // committedAt is read only to order points; its bytes carry no check of
  // their own, so a flip there that still reads as a time is accepted.
  const fs::path commit = f.commit_file("commit-0001");
  const std::string commit_text = read_file(commit);
  const std::size_t time_at = commit_text.find("\"committedAt\":\"") + 15;
  const std::size_t time_end = commit_text.find('"', time_at);
  const std::size_t id_at = commit_text.find("\"commitId\":\"") + 12;
  const std::size_t id_end = commit_text.find('"', id_at);
  flip_each("commit file, every byte", commit, every(commit_text.size()),
            [&](std::size_t at) { return at >= time_at && at < time_end; },
            [&](std::size_t at) { return at >= id_at && at < id_end; });

  // One small chunk: every header and tag byte, and a fixed sample of its
  // ciphertext.
  const fs::path chunk = f.object_file(small);
  const std::size_t chunk_size = read_file(chunk).size();
  std::vector<std::size_t> offsets = every(constants::kObjectHeaderSize);
  for (std::size_t i = chunk_size - constants::kTagSize; i < chunk_size; ++i) offsets.push_back(i);
  flip_each("small chunk, header and tag", chunk, offsets, nullptr);
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<std::size_t> body(constants::kObjectHeaderSize,
                                                  chunk_size - constants::kTagSize - 1);
  std::vector<std::size_t> sample;
  for (int i = 0; i < 256; ++i) sample.push_back(body(rng));
  flip_each("small chunk, 256 ciphertext bytes", chunk, sample, nullptr);

  // Every authentic object of the point copied over every other one: two
  // chunks of one length, the two chunks of one file swapped, the manifest
  // for a chunk, a segment for another.
  {
    Tally& t = table["object for object, every pair"];
    std::map<std::string, std::string> originals;
    for (const auto& id : f.point.object_ids) originals[id] = read_file(f.object_file(id));
    for (const auto& [from, from_bytes] : originals) {
      for (const auto& [to, to_bytes] : originals) {
        if (from == to) continue;
        overwrite(f.object_file(to), from_bytes);
        ++t.tried;
        std::size_t wrong_here = 0;
        if (f.refused_by_any_workers(wrong_here, from + " over " + to)) {
          ++t.refused;
        } else {
          ADD_FAILURE() << from << " over " << to << " was accepted";
        }
        t.wrong_files += wrong_here;
        overwrite(f.object_file(to), to_bytes);
      }
    }
    // The two chunks of one file swapped at once.
    write_file(f.object_file(big[0]), originals[big[1]]);
    write_file(f.object_file(big[1]), originals[big[0]]);
    ++t.tried;
    std::size_t wrong_here = 0;
    if (f.refused_by_any_workers(wrong_here, "chunks swapped")) ++t.refused;
    t.wrong_files += wrong_here;
    write_file(f.object_file(big[0]), originals[big[0]]);
    write_file(f.object_file(big[1]), originals[big[1]]);
  }

  // One commit file copied over another, each way.
  {
    Tally& t = table["commit for commit"];
    const std::string first = read_file(f.commit_file("commit-0001"));
    const std::string second = read_file(f.commit_file("commit-0002"));
    for (const auto& [over, with] : {std::pair{"commit-0001", second}, std::pair{"commit-0002", first}}) {
      write_file(f.commit_file(over), with);
      ++t.tried;
      const bool refused = !f.repo->read_commit(over).ok() && !f.repo->commits().ok() &&
                           !f.repo->verify_snapshot(over, f.keys).ok();
      if (refused) ++t.refused;
      EXPECT_TRUE(refused) << over;
      for (unsigned workers : {2u, 8u}) {
        auto v = f.repo->verify_snapshot(over, f.keys, Parallelism{workers});
        ASSERT_FALSE(v.ok()) << over << ", " << workers << " workers";
        EXPECT_EQ(v.error().message(), f.repo->verify_snapshot(over, f.keys).error().message());
      }
      write_file(f.commit_file(over), over == std::string("commit-0001") ? first : second);
    }
  }

  for (const auto& [row, t] : table) {
    std::cout << "tamper: " << row << ": " << t << "\n";
    EXPECT_EQ(t.wrong_files, 0u) << row;
    EXPECT_EQ(t.tried, t.refused + t.accepted_by_design) << row;
  }
  // The listing still works on the repaired repository.
  ASSERT_TRUE(f.repo->commits().ok());
  EXPECT_TRUE(f.repo->verify_snapshot("commit-0001", f.keys).ok());
}
INSTANTIATE_TEST_SUITE_P(Forms, TamperTable, kEachPairForm, pair_form_test_name);

TEST(DamagedObject, RepairedByStoringItAgainAndNeverCopiedOn) {
  Tampered f;
  const std::string id = f.chunks_of("big.bin").at(1);
  const std::string authentic = f.point.objects.at(id);
  write_file(f.object_file(id), authentic.substr(0, authentic.size() - 100));
  // Left behind by writes that died: never copied, never read.
  write_file(f.object_file(id).string() + ".4242-0.partial", authentic.substr(0, 10));
  write_file(f.commit_file("commit-0003").string() + ".4242-1.partial", "{");

  // Not published over the damaged object.
  const auto ids = inventory(f.point);
  auto refused = f.repo->commit_snapshot("commit-0003", f.point.manifest_id, f.point.manifest_sha256, ids,
                                         "2026-01-02T04:00:00+00:00");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "remote object validation failed: the protected object envelope is invalid");
  EXPECT_FALSE(fs::exists(f.commit_file("commit-0003")));

  // Not copied on: the replication fails and the replica holds neither the
  // damaged object nor a temporary file.
  const fs::path replica_root = f.dir / "replica";
  auto copy = f.repo->replicate_to(replica_root);
  ASSERT_FALSE(copy.ok());
  EXPECT_EQ(copy.error().message(), "remote object validation failed: the protected object envelope is invalid");
  auto replica = TargetRepository::open(replica_root);
  ASSERT_TRUE(replica.ok());
  EXPECT_FALSE(replica->has_object(id));
  auto no_partials = [](const fs::path& root) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.path().string().ends_with(".partial")) return false;
    }
    return true;
  };
  EXPECT_TRUE(no_partials(replica_root));

  // Repaired by storing the authentic bytes again.
  auto stored = f.repo->store_authenticated_encoded_object(f.keys, 1, id, aw::sha256_hex(authentic), authentic);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(read_file(f.object_file(id)), authentic);
  auto published = f.repo->commit_snapshot("commit-0003", f.point.manifest_id, f.point.manifest_sha256, ids,
                                           "2026-01-02T04:00:00+00:00");
  ASSERT_TRUE(published.ok()) << published.error().message();
  EXPECT_TRUE(f.repo->verify_snapshot("commit-0003", f.keys).ok());

  // ...and replicated again; a damaged copy in the replica is replaced.
  auto again = f.repo->replicate_to(replica_root);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->recovery_points, 3u);
  write_file(*replica->object_path(id), authentic.substr(0, 500));
  auto mended = f.repo->replicate_to(replica_root);
  ASSERT_TRUE(mended.ok()) << mended.error().message();
  EXPECT_EQ(mended->copied_files, 1u);
  EXPECT_TRUE(no_partials(replica_root));
  for (const char* commit : {"commit-0001", "commit-0002", "commit-0003"}) {
    auto v = replica->verify_snapshot(commit, f.keys);
    EXPECT_TRUE(v.ok()) << commit << ": " << v.error().message();
  }
  // The replica holds only committed objects.
  std::size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(replica_root / "objects")) objects += e.is_regular_file();
  EXPECT_EQ(objects, f.point.object_ids.size() + f.other.object_ids.size());
}

TEST(DamagedObject, CommitChecksEveryNamedObjectsHeader) {
  struct Case {
    const char* name;
    std::function<void(Tampered&)> damage;
    std::string sentence;
  };
  const Case cases[] = {
      {"chunk truncated",
       [](Tampered& f) {
         const fs::path p = f.object_file(f.chunks_of("a.txt")[0]);
         write_file(p, read_file(p).substr(0, 100));
       },
       "remote object validation failed: the protected object envelope is invalid"},
      {"chunk grown by a byte",
       [](Tampered& f) {
         const fs::path p = f.object_file(f.chunks_of("a.txt")[0]);
         write_file(p, read_file(p) + "x");
       },
       "remote object validation failed: the protected object envelope is invalid"},
      {"chunk copied over another of its length",
       [](Tampered& f) {
         write_file(f.object_file(f.chunks_of("a.txt")[0]), f.point.objects.at(f.chunks_of("docs/c.txt")[0]));
       },
       "remote repository identifier is invalid"},
      {"segment header names another object",
       [](Tampered& f) {
         write_file(f.object_file(f.point.segment_ids[0]), f.point.objects.at(f.point.segment_ids[1]));
       },
       "remote repository identifier is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tampered f;
    c.damage(f);
    auto r = commit_point(*f.repo, "commit-0009", f.point);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.sentence);
    EXPECT_FALSE(fs::exists(f.commit_file("commit-0009")));
  }

  // A manifest file swapped for another, its digest given to match: the
  // header names another identifier.
  Tampered f;
  const std::string swapped = f.other.objects.at(f.other.manifest_id);
  write_file(f.object_file(f.point.manifest_id), swapped);
  auto r = f.repo->commit_snapshot("commit-0009", f.point.manifest_id, aw::sha256_hex(swapped), inventory(f.point),
                                   "2026-01-02T04:00:00+00:00");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote repository identifier is invalid");
}

// Peak resident memory of this process (each test runs in its own).
long peak_rss_mib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

void make_sparse(const fs::path& path, std::uint64_t size) {
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

TEST(OversizeTable, RefusedWithTheSentenceWithoutReading) {
  constexpr std::uint64_t k8GiB = 8ull << 30;
  struct Case {
    const char* name;
    std::function<void(Tampered&)> damage;
    std::function<std::string(Tampered&)> run;
    std::string sentence;
  };
  auto verify = [](Tampered& f) {
    auto v = f.repo->verify_snapshot("commit-0001", f.keys);
    return v ? std::string("verified") : v.error().message();
  };
  auto restore = [](Tampered& f) {
    auto r = f.repo->restore_snapshot("commit-0001", f.keys, f.dir / "out");
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(f.dir / "out", ec)) {
      if (e.is_regular_file() && e.path().filename() == "big.bin") return std::string("big.bin restored");
    }
    return r ? std::string("restored") : r.error().message();
  };
  auto list = [](Tampered& f) {
    auto l = f.repo->commits();
    return l ? std::string("listed") : l.error().message();
  };
  auto summaries = [](Tampered& f) {
    auto l = f.repo->snapshot_summaries(f.keys);
    return l ? std::string("listed") : l.error().message();
  };
  const std::string too_large = "remote object validation failed: the protected object exceeds the supported size";
  auto big_chunk = [](Tampered& f) { make_sparse(f.object_file(f.chunks_of("big.bin")[0]), k8GiB); };
  auto manifest = [](Tampered& f) { make_sparse(f.object_file(f.point.manifest_id), k8GiB); };
  auto commit = [](Tampered& f) { make_sparse(f.commit_file("commit-0001"), k8GiB); };
  const Case cases[] = {
      {"8 GiB chunk, verify", big_chunk, verify, too_large},
      {"8 GiB chunk, restore", big_chunk, restore, too_large},
      {"8 GiB manifest, listing", manifest, summaries, too_large},
      {"8 GiB commit, verify", commit, verify, "remote repository metadata is invalid"},
      {"8 GiB commit, listing", commit, list, "remote repository metadata is invalid: commits/commit-0001.json"},
      {"8 GiB commits/ entry, listing",
       [](Tampered& f) { make_sparse(f.commit_file("commit-0009"), k8GiB); }, list,
       "remote repository metadata is invalid: commits/commit-0009.json"},
      {"127 MiB commit, listing",
       [](Tampered& f) { make_sparse(f.commit_file("commit-0002"), 127ull << 20); }, list,
       "remote repository metadata is invalid: commits/commit-0002.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tampered f;
    c.damage(f);
    EXPECT_EQ(c.run(f), c.sentence);
  }

  // An oversized stored object is damage like any other: storing the
  // authentic bytes replaces it.
  Tampered f;
  big_chunk(f);
  const std::string id = f.chunks_of("big.bin")[0];
  const std::string& authentic = f.point.objects.at(id);
  ASSERT_TRUE(f.repo->store_authenticated_encoded_object(f.keys, 1, id, aw::sha256_hex(authentic), authentic).ok());
  EXPECT_EQ(fs::file_size(f.object_file(id)), authentic.size());
  EXPECT_TRUE(f.repo->verify_snapshot("commit-0001", f.keys).ok());

  if (kSanitized) {
    std::cout << "peak RSS not measured under the sanitizers\n";
  } else {
    std::cout << "oversize table peak RSS: " << peak_rss_mib() << " MiB\n";
    EXPECT_LT(peak_rss_mib(), 64);
  }
}

TEST(UnrestorablePoints, TemporaryNamesNeverCollideAndLongNamesFailCleanly) {
  TempDir dir;
  auto opened = TargetRepository::open(dir / "repo");
  ASSERT_TRUE(opened.ok());
  const TargetRepository& repo = *opened;
  const auto keys = repository_keys();

  // The names the temporary file of each would once have had, side by side.
  const auto beside = build_point({{"x.vyr-restoring", false, "first", 0644, 0},
                                   {"x.zip", false, "second", 0600, 0},
                                   {"y", false, "third", 0644, 0},
                                   {"y.vyr-restoring", false, "fourth", 0644, 0}},
                                  "snap-beside");
  store_point(repo, keys, beside);
  ASSERT_TRUE(commit_point(repo, "commit-0001", beside).ok());
  auto both = repo.restore_snapshot("commit-0001", keys, dir / "beside");
  ASSERT_TRUE(both.ok()) << both.error().message();
  EXPECT_EQ(both->files, 4u);
  EXPECT_EQ(read_file(dir / "beside/x.vyr-restoring"), "first");
  EXPECT_EQ(read_file(dir / "beside/x.zip"), "second");
  EXPECT_EQ(read_file(dir / "beside/y"), "third");
  EXPECT_EQ(read_file(dir / "beside/y.vyr-restoring"), "fourth");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "beside"), fs::directory_iterator()), 4);

  // A name this file system cannot hold (a component of 300 bytes; the
  // manifest rules allow 4096 bytes in all): the restore fails with its
  // sentence and leaves nothing behind, neither under the final name nor
  // under a temporary one.
  const std::string long_name(300, 'n');
  struct Case {
    const char* name;
    std::vector<aw::SourceEntry> entries;
  };
  const Case cases[] = {
      {"file", {{long_name, false, "content", 0644, 0}}},
      {"folder", {{"d", true, "", 0755, 0}, {"d/" + long_name, true, "", 0755, 0}}},
      {"file in a folder", {{"d", true, "", 0755, 0}, {"d/" + long_name + ".txt", false, "x", 0644, 0}}},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string commit = "commit-000" + std::to_string(n++);
    const auto point = build_point(c.entries, "snap-long");
    store_point(repo, keys, point);
    ASSERT_TRUE(commit_point(repo, commit, point).ok());
    // Verification is unchanged: the name is valid, only this file system
    // cannot hold it.
    ASSERT_TRUE(repo.verify_snapshot(commit, keys).ok());
    const fs::path dest = dir / ("long-" + std::to_string(n));
    auto r = repo.restore_snapshot(commit, keys, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "remote repository I/O failed");
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest)) files += !e.is_directory();
    EXPECT_EQ(files, 0u);
  }
}

}  // namespace
}  // namespace vyr::repository
