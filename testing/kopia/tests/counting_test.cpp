// How the engine reads its policy targets and counts what it compared and
// verified, with the numbers worked out from the engine's own source.
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace kopia_test {
namespace {

using nlohmann::json;

// The lines "Setting policy for ..." of one run, in order.
std::vector<std::string> policy_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Setting policy for ", 0) == 0) out.push_back(line.substr(19));
  }
  return out;
}

class KopiaCounting : public KopiaEngine {
 protected:
  // The host and user names this connection records, as a repository
  // created elsewhere (or connected with other names) would hold them.
  void record_names(const std::string& user, const std::string& host) {
    json cfg = json::parse(read_file(config));
    cfg["username"] = user;
    cfg["hostname"] = host;
    write_file(config, cfg.dump(2));
  }
  std::string snapshot_root() {
    Outcome r = kopia({"snapshot", "create", source.string(), "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out)["rootEntry"]["obj"];
  }
};

TEST_F(KopiaCounting, PolicyTargetsAreReadAsTheEngineReadsThem) {
  create_repository();
  record_names("ann", "desk");
  const std::string cwd = fs::current_path().string();
  // snapshot/source.go, ParseSourceInfo: the first "@" and the first ":"
  // decide; "user@host:path" is taken as it is, "user@host" names no path,
  // anything else is a local path under the connection's names.
  struct Case {
    std::string target;
    std::string read_as;
  };
  const std::vector<Case> cases = {
      {"/data/plain", "ann@desk:/data/plain"},
      {"/data/a:b", "ann@desk:/data/a:b"},                  // no "@"
      {"/data/x:y@z", "ann@desk:/data/x:y@z"},              // ":" before "@"
      {"/data/a@b", "/data/a@b"},                           // user "/data/a", host "b"
      {"/data/x@y:z", "/data/x@y:z"},                       // user "/data/x", host "y", path "z"
      {"ann@desk:/data/x@y:z", "ann@desk:/data/x@y:z"},     // the full form names the folder
      {"ann@desk:/data/./a/../b/", "ann@desk:/data/./a/../b/"},  // and is not cleaned
      {"a@b@desk:/p", "a@b@desk:/p"},                       // user "a", host "b@desk"
      {"a:b@desk:/p", "ann@desk:" + cwd + "/a:b@desk:/p"},  // ":" first: a relative path
      {"ann@h:1:/p", "ann@h:1:/p"},                         // host "h", path "1:/p"
      {"@desk:/p", "ann@desk:" + cwd + "/@desk:/p"},        // "@" first: a relative path
  };
  std::vector<std::string> words = {"policy", "set"};
  for (const auto& c : cases) words.push_back(c.target);
  words.push_back("--keep-latest=3");
  Outcome set = kopia(words);
  ASSERT_EQ(set.code, 0) << set.err;
  const auto lines = policy_lines(set.err);
  ASSERT_EQ(lines.size(), cases.size()) << set.err;
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].read_as) << cases[i].target;
  // Each is a target of its own.
  EXPECT_EQ(json::parse(read_file(repo / "policies.json")).size(), cases.size());

  // "@" and no ":" after it, at the end: no host (cli/command_policy.go,
  // policyTargets, wraps the parser's error). Nothing is changed.
  Outcome trailing = kopia({"policy", "set", "/data/plain", "/data/mail@", "--keep-latest=5"});
  EXPECT_EQ(trailing.code, 1);
  EXPECT_EQ(last_line(trailing.err),
            R"(unable to parse source info: "/data/mail@": invalid hostname in "/data/mail@")");
  EXPECT_EQ(json::parse(read_file(repo / "policies.json"))["ann@desk:/data/plain"]["retention"]["keepLatest"], 3);

  // A snapshot names its source with the connection's names and the path.
  write_file(source / "a.txt", "alpha");
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);
  EXPECT_EQ(list()[0]["source"], json({{"host", "desk"}, {"userName", "ann"}, {"path", source.string()}}));
}

TEST_F(KopiaCounting, ComparisonCountsAreTheEngines) {
  constexpr time_t t0 = 1700000000;
  write_file(source / "top.txt", "top");
  write_file(source / "sub/a.txt", "alpha");
  write_file(source / "sub/b.txt", "beta");
  for (const char* p : {"top.txt", "sub/a.txt", "sub/b.txt", "sub", ""}) set_mtime(source / p, t0);
  create_repository();
  std::string older = snapshot_root();

  const auto counters = [](int added, int modified, int metadata, int mtime) {
    return json({{"added", added},
                 {"removed", 0},
                 {"modified", modified},
                 {"sameContentButDifferentMetadata", metadata},
                 {"sameContentButDifferentMode", 0},
                 {"sameContentButDifferentModificationTime", mtime},
                 {"sameContentButDifferentUserOwner", 0},
                 {"sameContentButDifferentGroupOwner", 0}});
  };
  // Counted as internal/diff/diff.go (0.23.1) does: compareEntry (line
  // 108) compares two entries with different objects by
  // compareEntryMetadata (line 242: mode, size, time, owners; one
  // "modified" when any differs, lines 292 and 294) and then counts two
  // files as modified once more (line 195); entries with the same object
  // only by compareMetadata (line 211). A folder below the root is read
  // with its summary's size and newest time (snapshot/snapshotfs/repofs.go,
  // loadLocked, lines 189-190); the root is the snapshot's root entry with
  // its own time and size 0 (snapshot/snapshotfs/objref.go,
  // FilesystemEntryFromIDWithPath, line 164; snapshot/upload/upload.go,
  // newDirEntry: a local folder's size is 0).
  struct Case {
    const char* change;
    std::function<void()> make;
    json files, dirs;
  };
  const std::vector<Case> cases = {
      // a.txt: size differs (1) and content (1); sub: its summary's size
      // (1); the root's own time is unchanged.
      {"one edited file in a sub-folder",
       [&] {
         write_file(source / "sub/a.txt", "alpha, edited");
         set_mtime(source / "sub/a.txt", t0 + 100);
       },
       counters(0, 2, 0, 0), counters(0, 1, 0, 0)},
      // sub's own time lives in the root's object, so the roots differ, but
      // sub is read with its summary's newest time, which did not change:
      // nothing counts.
      {"a touched folder", [&] { set_mtime(source / "sub", t0 + 200); }, counters(0, 0, 0, 0),
       counters(0, 0, 0, 0)},
      // new.txt added (1); the root's own time changed (1).
      {"a changed root",
       [&] {
         write_file(source / "new.txt", "new");
         set_mtime(source / "new.txt", t0);
         set_mtime(source, t0 + 300);
       },
       counters(1, 0, 0, 0), counters(0, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.make();
    const std::string newer = snapshot_root();
    ASSERT_NE(newer, older);
    Outcome diff = kopia({"diff", older, newer, "--stats-only"});
    ASSERT_EQ(diff.code, 0) << diff.err;
    EXPECT_EQ(json::parse(diff.out), json({{"fileEntries", c.files}, {"directoryEntries", c.dirs}}));
    older = newer;
  }
}

TEST_F(KopiaCounting, VerificationCountsEachObjectOnceAndAMissingPointAsOneError) {
  // Four files of one content, two of them in identical folders, and a link.
  for (const char* p : {"a.txt", "b.txt", "copy1/x.txt", "copy2/x.txt"}) write_file(source / p, "same\n");
  fs::create_symlink("a.txt", source / "link");
  for (const char* p : {"a.txt", "b.txt", "copy1/x.txt", "copy2/x.txt", "copy1", "copy2"}) {
    set_mtime(source / p, 1700000000);
  }
  create_repository();
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);
  const std::string id = list()[0]["id"];

  // The expected totals are the root summary's (cli/command_snapshot_verify.go,
  // addExpectedWorkFromDirSummaryToVerifier, lines 200-202: files, folders
  // and links; files; the files' bytes, duplicates included); the tree
  // walker (snapshot/snapshotfs/snapshot_tree_walker.go, alreadyProcessed,
  // line 98) visits each object once, so the one content is read once,
  // copy2 is copy1's object and is skipped, and the link is read as a file
  // (snapshot_verifier.go, verifyObject, line 193: its 5 bytes "a.txt").
  // Keys as snapshot_verifier.go lines 125-131 name them.
  json line = verify(id);
  EXPECT_EQ(line["stats"], json({{"processedObjectCount", 4},  // root, copy1, the content, the link
                                 {"processedBytes", 5 + 5},
                                 {"readFileCount", 2},
                                 {"readBytes", 5 + 5},
                                 {"expectedTotalObjectCount", 4 + 3 + 1},
                                 {"expectedTotalFileCount", 4},
                                 {"expectedTotalBytes", 4 * 5}}));
  EXPECT_EQ(line["errorCount"], 0);

  // cli/command_snapshot_verify.go, loadSnapIDManifests (line 261): a
  // snapshot id that is gone fails the walk before it starts; InParallel
  // (snapshot_verifier.go line 264) counts that as one error, prints its
  // result, and the command fails with the error itself
  // (snapshot_tree_walker.go, Err, line 71).
  Outcome raw;
  json gone = verify("0123456789abcdef0123456789abcdef", &raw, 1);
  const std::string why = "found 0 of the 1 requested snapshot IDs to verify";
  EXPECT_EQ(gone, json({{"stats",
                         {{"processedObjectCount", 0},
                          {"processedBytes", 0},
                          {"readFileCount", 0},
                          {"readBytes", 0},
                          {"expectedTotalObjectCount", 0},
                          {"expectedTotalFileCount", 0},
                          {"expectedTotalBytes", 0}}},
                        {"errorCount", 1},
                        {"errorStrings", {why}}}));
  EXPECT_EQ(last_line(raw.err), why);
}

}  // namespace
}  // namespace kopia_test
