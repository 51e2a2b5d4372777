// The engine over its folder store, driven as a child process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <sstream>
#include <tuple>

#include "support.hpp"

namespace kopia_test {
namespace {

using nlohmann::json;

// SHA-256 by Python's hashlib, not by our code.
std::string python_sha256(const fs::path& file) {
  // The digest comes from another implementation on purpose: a hashing fault in the engine would
  // otherwise confirm itself. The path travels as an argument, not inside the script text, so
  // spaces or quotes in it need no escaping.
  vyr::process::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"-c", "import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
              file.string()};
  auto r = vyr::process::run_capture(cmd);
  // A failed start gives an empty string; the caller checks for 64 characters before it cuts a
  // path out of the result.
  if (!r.ok()) return "";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// What one entry looks like on disk, in a form that can be compared between two trees. Owners are
// not recorded, in line with the restores here, which run with --skip-owners.
struct FileFacts {
  // 'd' for a folder, 'l' for a symbolic link, 'f' for everything else.
  char kind;
  // The permission bits with setuid, setgid and sticky (07777), without the file type bits.
  unsigned mode;
  // Whole seconds. Folders carry 0, so folder times take no part in a comparison.
  std::int64_t mtime;
  std::string content;  // file bytes or link target
};

// Everything a restore must bring back, by relative path.
std::map<std::string, FileFacts> describe(const fs::path& root) {
  std::map<std::string, FileFacts> out;
  // The iterator does not descend through links to folders and does not yield the root itself, so
  // the root's own mode and time are outside the comparison.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // lstat describes the link rather than its target, so "latest" is recorded as 'l' with its own
    // time.
    FileFacts f{S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f', st.st_mode & 07777,
                S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec), ""};
    if (f.kind == 'f') f.content = read_file(it->path());
    if (f.kind == 'l') f.content = fs::read_symlink(it->path()).string();
    // Keys are relative to the root, which lets a source and its restored copy at another path be
    // matched name by name.
    out[it->path().lexically_relative(root).string()] = f;
  }
  return out;
}

// Goes through the refusals in turn, an occupied folder, a missing password, no connection, and
// then creates the repository in the same folder to show that the refusals left it usable.
TEST_F(KopiaEngine, CreateRefusesWhatTheEngineRefuses) {
  fs::create_directories(repo);
  // One hidden file is enough to make the folder count as occupied.
  write_file(repo / ".hidden", "x");
  // The password is supplied here, so the folder's content is the one thing left to refuse.
  Outcome busy = kopia({"repository", "create", "filesystem", "--path=" + repo.string()},
                   {{"KOPIA_PASSWORD", "twelve chars!"}});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(last_line(busy.err), "error initializing repository: found existing data in storage location");
  EXPECT_FALSE(fs::exists(config));

  // The folder itself stays, now empty, so the next refusal can be put down to the password.
  fs::remove(repo / ".hidden");
  Outcome no_password = kopia({"repository", "create", "filesystem", "--path=" + repo.string()});
  EXPECT_EQ(no_password.code, 1);
  // The text is the system's message for ENOTTY: the engine falls back to a prompt, which needs a
  // terminal.
  EXPECT_EQ(last_line(no_password.err), "password entry: password prompt error: inappropriate ioctl for device");

  // Nothing connected yet.
  Outcome list = kopia({"snapshot", "list", "--json"});
  EXPECT_EQ(list.code, 1);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(last_line(list.err), "open repository: repository is not connected");

  create_repository();
  struct stat st;
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits. The configuration must be readable and writable by its
  // owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json cfg = json::parse(read_file(config));
  EXPECT_EQ(cfg["storage"]["type"], "filesystem");
  EXPECT_EQ(cfg["storage"]["config"]["path"], repo.string());
  EXPECT_EQ(read_file(config).find("twelve chars!"), std::string::npos);
  EXPECT_EQ(list.code, 1);
  // The command that failed before the create now succeeds with an empty array rather than empty
  // output.
  EXPECT_EQ(kopia({"snapshot", "list", "--json"}).out, "[]\n");
}

// Follows one tree through its whole life: snapshot, unchanged snapshot, verify, browse, restore,
// damage, and comparison after an edit. Later steps reuse the root id, the stored object's path
// and the source as earlier steps left them, so the order matters.
TEST_F(KopiaEngine, BackupVerifyCorruptRestoreRoundTrip) {
  write_file(source / "report.txt", "quarterly numbers\n");
  write_file(source / "empty", "");
  // The explicit length 10 keeps the leading NUL: three raw bytes, a space and the six letters of
  // "binary". Without it the string would end at the NUL and be empty.
  write_file(source / "with space.bin", std::string("\x00\x01\xff binary", 10));
  write_file(source / "nested/deeper/notes.md", "# notes\n");
  write_file(source / "nested/run.sh", "#!/bin/sh\n");
  // This file and the next two each match one ignore rule set below: a plain name, a wildcard and
  // a folder anchored at the source root.
  write_file(source / "nested/.DS_Store", "finder");
  write_file(source / "scratch.tmp", "temporary");
  write_file(source / "build/out.o", "object");
  // The target is relative, so the restored link has to hold the same text, "report.txt", although
  // the tree lies elsewhere.
  fs::create_symlink("report.txt", source / "latest");
  ::chmod((source / "nested/run.sh").c_str(), 0750);
  ::chmod((source / "report.txt").c_str(), 0600);
  ::chmod((source / "nested/deeper").c_str(), 0700);
  // Times are fixed after the last write to these files, since a write would move them again.
  // Restored times are later compared with these.
  for (auto& p : {"report.txt", "empty", "with space.bin", "nested/deeper/notes.md", "nested/run.sh"}) {
    set_mtime(source / p, 1700000000);
  }
  // The link gets a time 100 seconds later than its target. set_mtime does not follow links, so
  // report.txt keeps 1700000000 and a mix-up of the two would show after the restore.
  set_mtime(source / "latest", 1700000100);

  create_repository();
  // Clearing comes first, in a call of its own, so the rules added next do not join any that were
  // there.
  ASSERT_EQ(kopia({"policy", "set", source.string(), "--clear-ignore"}).code, 0);
  Outcome policy = kopia({"policy", "set", source.string(), "--ignore-cache-dirs=true", "--keep-latest=10",
                      "--keep-hourly=48", "--keep-daily=7", "--keep-weekly=4", "--keep-monthly=24",
                      "--keep-annual=3", "--add-ignore=.DS_Store", "--add-ignore=*.tmp",
                      "--add-ignore=/build/"});
  ASSERT_EQ(policy.code, 0) << policy.err;

  Outcome created = kopia({"snapshot", "create", source.string(), "--json", "--description=Vyr protected snapshot"});
  ASSERT_EQ(created.code, 0) << created.err;
  json made = json::parse(created.out);

  json snaps = list();
  ASSERT_EQ(snaps.size(), 1u);
  // A copy, not a reference: snaps is assigned again below, while s must go on describing the
  // first snapshot for both verify calls.
  const json s = snaps[0];
  EXPECT_EQ(s["id"], made["id"]);
  EXPECT_EQ(s["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s["source"]["path"], source.string());
  EXPECT_EQ(s["description"], "Vyr protected snapshot");
  EXPECT_LT(s["startTime"].get<std::string>(), s["endTime"].get<std::string>());
  // Read and cached files together make five: report.txt, empty, with space.bin, notes.md and
  // run.sh. The link and the three ignored files are not counted.
  EXPECT_EQ(s["stats"]["fileCount"].get<std::uint64_t>() + s["stats"]["cachedFiles"].get<std::uint64_t>(), 5u);
  // The terms are the file lengths in the order they were written, 46 bytes in total: "quarterly
  // numbers\n" is 18, the empty file 0, the binary 10, the notes 8 and the script 10.
  EXPECT_EQ(s["stats"]["totalSize"], 18u + 0 + 10 + 8 + 10);
  EXPECT_EQ(s["stats"]["dirCount"], 3u);  // root, nested, nested/deeper
  // The id of a folder object starts with 'k'. It is kept as the base for the browse, restore and
  // diff steps.
  std::string root = s["rootEntry"]["obj"];
  ASSERT_EQ(root[0], 'k');

  // Content is addressed by SHA-256 (computed independently here).
  std::string hash = python_sha256(source / "report.txt");
  // Stops the test if Python gave no digest, before substr builds a meaningless path from it.
  ASSERT_EQ(hash.size(), 64u);
  // Objects lie in subfolders named after the first two digits of their hash, and the file name
  // repeats the full hash.
  fs::path stored = repo / "objects" / hash.substr(0, 2) / hash;
  ASSERT_TRUE(fs::exists(stored));

  // An unchanged second snapshot reads nothing again.
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);
  snaps = list();
  ASSERT_EQ(snaps.size(), 2u);
  // The same five files move from the read count to the cached count. The root id stays equal
  // because it depends on the content of the tree, not on when it was taken.
  EXPECT_EQ(snaps[1]["stats"]["fileCount"], 0u);
  EXPECT_EQ(snaps[1]["stats"]["cachedFiles"], 5u);
  EXPECT_EQ(snaps[1]["rootEntry"]["obj"], root);

  // The link is read as a file too (snapshot/snapshotfs/snapshot_verifier.go:
  // verifyObject queues every entry that is not a folder for VerifyFile);
  // the summaries count only the five files and their bytes.
  json clean = verify(s["id"]);
  EXPECT_EQ(clean["errorCount"], 0u);
  EXPECT_EQ(clean["stats"]["readFileCount"], 6u);
  // The extra 10 bytes are the link's target text, "report.txt". The expected totals below leave
  // the link out, so they stay at 5 files and 46 bytes.
  EXPECT_EQ(clean["stats"]["readBytes"], 46u + 10);
  EXPECT_EQ(clean["stats"]["expectedTotalFileCount"], 5u);
  EXPECT_EQ(clean["stats"]["expectedTotalBytes"], 46u);

  // Browsing: six fields, then the name.
  Outcome ls = kopia({"ls", root + "/nested", "--long", "--show-object-id"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  std::istringstream lines(ls.out);
  std::vector<std::vector<std::string>> rows;
  // Splitting on blanks gives seven words a row here: mode, size, date, time, zone, object id and
  // name. That holds because neither name in this folder contains a space.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> fields;
    for (std::string w; f >> w;) fields.push_back(w);
    rows.push_back(fields);
  }
  // nested holds three entries on disk, but .DS_Store was ignored, which leaves the folder and the
  // script.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "drwx------");
  EXPECT_EQ(rows[0].back(), "deeper/");
  EXPECT_EQ(rows[1][0], "-rwxr-x---");
  EXPECT_EQ(rows[1][1], "10");
  EXPECT_EQ(rows[1].back(), "run.sh");
  EXPECT_EQ(rows[1].size(), 7u);

  // Restore reproduces the tree, ignored entries left out.
  fs::path out = dir / "restore/Vyr Restore";
  // Neither the target nor its parent "restore" exists yet, so the engine has to make both.
  Outcome restored = kopia({"snapshot", "restore", root, out.string(), "--write-files-atomically", "--skip-owners"});
  ASSERT_EQ(restored.code, 0) << restored.err;
  // The expectation is read from the live source, which has not changed since the first snapshot,
  // and then reduced by what the policy leaves out.
  auto want = describe(source);
  want.erase("nested/.DS_Store");
  want.erase("scratch.tmp");
  // describe lists a folder and the file in it as separate keys, so both have to go.
  want.erase("build");
  want.erase("build/out.o");
  auto got = describe(out);
  // Equal sizes together with every wanted name being found below mean the two sets of names are
  // the same; an extra restored entry would fail here.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [rel, f] : want) {
    // Must stay fatal and come first: got[rel] would otherwise insert a blank entry and compare
    // against that.
    ASSERT_TRUE(got.count(rel)) << rel;
    EXPECT_EQ(got[rel].kind, f.kind) << rel;
    EXPECT_EQ(got[rel].mode, f.mode) << rel;
    EXPECT_EQ(got[rel].mtime, f.mtime) << rel;
    EXPECT_EQ(got[rel].content, f.content) << rel;
  }

  // One changed byte in the store is found, and a restore refuses it.
  std::string bytes = read_file(stored);
  // Flips the lowest bit of the first byte. The length is unchanged, so a size check could not
  // notice; the hash has to.
  bytes[0] ^= 1;
  write_file(stored, bytes);
  Outcome raw;
  // The third argument is the exit code to expect, and raw receives the full output because the
  // error lines go to standard error.
  json damaged = verify(s["id"], &raw, 1);
  EXPECT_EQ(damaged["errorCount"], 1u);
  // One error is reported as itself (snapshot_tree_walker.go: TreeWalker.Err).
  EXPECT_EQ(last_line(raw.err), damaged["errorStrings"][0]);
  EXPECT_NE(last_line(raw.err).find("hash mismatch"), std::string::npos) << raw.err;
  // Six entries were read while the store was intact; the damaged one is not counted, which leaves
  // 5.
  EXPECT_EQ(damaged["stats"]["readFileCount"], 5u);
  EXPECT_NE(raw.err.find("report.txt"), std::string::npos) << raw.err;
  // A fresh target, so nothing from the good restore can hide the failure.
  Outcome bad = kopia({"snapshot", "restore", root, (dir / "again").string(), "--write-files-atomically", "--skip-owners"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("hash mismatch"), std::string::npos) << bad.err;

  // Comparison statistics after a change.
  write_file(source / "added.txt", "new");
  // The script grows from 10 to 17 bytes, so both its size and its content differ from the first
  // snapshot.
  write_file(source / "nested/run.sh", "#!/bin/sh\nexit 0\n");
  // Takes out one folder and the one file in it, which gives one removal of each kind in the
  // statistics.
  fs::remove_all(source / "nested/deeper");
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);
  // The list runs from oldest to newest, so the last entry is the snapshot just made.
  std::string newer = list().back()["rootEntry"]["obj"];
  Outcome diff = kopia({"diff", root, newer, "--stats-only"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  json stats = json::parse(diff.out);
  EXPECT_EQ(stats["fileEntries"]["added"], 1u);
  // run.sh twice (its size differs, and its content: internal/diff/diff.go,
  // compareEntryMetadata then compareEntry); the root (added.txt changed its
  // time) and nested (its newest time) once each.
  EXPECT_EQ(stats["fileEntries"]["modified"], 2u);
  EXPECT_EQ(stats["fileEntries"]["removed"], 1u);  // deeper/notes.md went with its folder
  EXPECT_EQ(stats["directoryEntries"]["removed"], 1u);
  EXPECT_EQ(stats["directoryEntries"]["modified"], 2u);
}

TEST_F(KopiaEngine, RetentionExpiresSnapshotsAtTheNextCreate) {
  write_file(source / "a.txt", "alpha");
  create_repository();
  // With the other periods at zero, "latest 2" is the single rule that can keep a snapshot.
  ASSERT_EQ(kopia({"policy", "set", source.string(), "--keep-latest=2", "--keep-hourly=0", "--keep-daily=0",
                   "--keep-weekly=0", "--keep-monthly=0", "--keep-annual=0"})
                .code,
            0);
  std::vector<std::string> ids;
  // Three snapshots against a limit of two: the third create has to drop the first one itself, as
  // no separate expiry command is run.
  for (int i = 0; i < 3; ++i) {
    Outcome r = kopia({"snapshot", "create", source.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    ids.push_back(json::parse(r.out)["id"]);
  }
  json snaps = list();
  ASSERT_EQ(snaps.size(), 2u);
  // The two newest remain, oldest first, so ids[0] is the one that went.
  EXPECT_EQ(snaps[0]["id"], ids[1]);
  EXPECT_EQ(snaps[1]["id"], ids[2]);
  // The reason counts from the newest, starting at 1.
  EXPECT_EQ(snaps[1]["retentionReason"], json({"latest-1"}));
}

// Copies one repository to a folder and then to S3 storage played by a local folder. For both it
// checks what is refused, what gets written and what is left alone.
TEST_F(KopiaEngine, CopiesGoToAFolderAndToS3Storage) {
  write_file(source / "a.txt", "alpha");
  create_repository();
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);

  fs::path copy = dir / "second/Vyr Repository Replica";
  // A folder that is not there (an unmounted drive's mount point) is never made.
  Outcome absent = kopia({"repository", "sync-to", "filesystem", "--path=" + copy.string(), "--delete"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(last_line(absent.err), "can't connect to storage: cannot access storage path: stat " + copy.string() +
                                       ": no such file or directory");
  EXPECT_FALSE(fs::exists(copy));

  // Once the folder exists the sync accepts it, even with a foreign file in it, whereas creating a
  // repository refuses a folder that holds data.
  fs::create_directories(copy);
  write_file(copy / "notes.txt", "the user's own");
  ASSERT_EQ(kopia({"repository", "sync-to", "filesystem", "--path=" + copy.string(), "--delete"}).code, 0);
  // Planted among the engine's own objects with no counterpart in the source, so --delete has to
  // remove it on the next run.
  write_file(copy / "objects/zz/stale", "left over");
  ASSERT_EQ(kopia({"repository", "sync-to", "filesystem", "--path=" + copy.string(), "--delete"}).code, 0);
  // The one extra entry is notes.txt. describe counts folders too, so an empty objects/zz left
  // behind would also fail this.
  EXPECT_EQ(describe(copy).size(), describe(repo).size() + 1);
  EXPECT_FALSE(fs::exists(copy / "objects/zz/stale"));
  EXPECT_EQ(read_file(copy / "notes.txt"), "the user's own");  // not the engine's: left alone
  for (const auto& [rel, f] : describe(repo)) EXPECT_EQ(read_file(copy / rel), f.content) << rel;

  fs::path other = dir / "other";
  // A format record with a different unique id marks the folder as the home of another repository.
  write_file(other / "kopia.repository", "{\"uniqueID\":\"another\"}\n");
  Outcome refused = kopia({"repository", "sync-to", "filesystem", "--path=" + other.string(), "--delete"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(last_line(refused.err), "destination repository contains incompatible data");
  // Still one entry: the refusal came before anything was copied or deleted, in spite of --delete.
  EXPECT_EQ(describe(other).size(), 1u);

  fs::path s3 = dir / "s3";
  // Later steps change this list by position: index 4 is the endpoint. Keep the order when adding
  // a word.
  std::vector<std::string> words = {"repository", "sync-to", "s3", "--bucket=vault", "--endpoint=s3.example.net",
                                    "--region=", "--prefix=laptop/"};
  // The variants below pick entries by position: 0 is the local folder that plays the storage, 1
  // the access key id, 2 the secret.
  Env creds = {{"VYR_FAKE_KOPIA_S3_ROOT", s3.string()}, {"AWS_ACCESS_KEY_ID", "AKIA"},
               {"AWS_SECRET_ACCESS_KEY", "secret-key"}};
  // The storage folder has not been made yet, so the bucket is missing. The sync reports that
  // instead of making one.
  Outcome no_bucket = kopia(words, creds);
  EXPECT_EQ(no_bucket.code, 1);
  EXPECT_EQ(last_line(no_bucket.err), "unable to connect to storage: bucket \"vault\" does not exist");

  // The bucket's place is <root>/<endpoint>/<bucket>.
  fs::create_directories(s3 / "s3.example.net/vault");
  // The key pair comes from its flags or their variables; an empty variable
  // counts as none, as the engine's parser has it.
  Env no_secret = {creds[0], creds[1], {"AWS_SECRET_ACCESS_KEY", ""}};
  Outcome refused_secret = kopia(words, no_secret);
  EXPECT_EQ(refused_secret.code, 1);
  EXPECT_EQ(last_line(refused_secret.err), "kopia: error: required flag --secret-access-key not provided, try --help");
  auto flagged = words;
  // The flag fills in for the empty variable. Running dry keeps the repository's objects out of
  // the bucket, which the entry count below relies on.
  flagged.push_back("--secret-access-key=from-flag");
  flagged.push_back("--dry-run");
  EXPECT_EQ(kopia(flagged, no_secret).code, 0);
  // The mirror case: the secret is there and the access key id is empty, so the other flag is
  // named.
  EXPECT_EQ(last_line(kopia(words, {creds[0], {"AWS_ACCESS_KEY_ID", ""}, creds[2]}).err),
            "kopia: error: required flag --access-key not provided, try --help");

  auto dry = words;
  dry.push_back("--dry-run");
  ASSERT_EQ(kopia(dry, creds).code, 0);
  // A dry run writes the format record only, as the engine does.
  EXPECT_EQ(describe(s3 / "s3.example.net/vault").size(), 2u);  // "laptop" and the record
  EXPECT_EQ(read_file(s3 / "s3.example.net/vault/laptop/kopia.repository"), read_file(repo / "kopia.repository"));

  ASSERT_EQ(kopia(words, creds).code, 0);
  fs::path stored = s3 / "s3.example.net/vault/laptop";
  // The prefix "laptop/" becomes a folder in the bucket, and below it the repository's relative
  // paths are kept as they are.
  for (const auto& [rel, f] : describe(repo)) EXPECT_EQ(read_file(stored / rel), f.content) << rel;

  // An empty endpoint is taken literally, as the engine does, and refused.
  auto unnamed = words;
  // Replaces the endpoint word and leaves the rest valid, so the failure can be traced to it.
  unnamed[4] = "--endpoint=";
  Outcome empty_endpoint = kopia(unnamed, creds);
  EXPECT_EQ(empty_endpoint.code, 1);
  EXPECT_NE(empty_endpoint.err.find("Endpoint"), std::string::npos) << empty_endpoint.err;

  auto escape = words;
  escape[6] = "--prefix=../../out/";
  EXPECT_EQ(kopia(escape, creds).code, 1);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Runs create and reopen for three combinations of the keyring flag and a reachable keyring, to
// pin down where the password is kept and which places are searched when the repository is opened.
TEST_F(KopiaEngine, PasswordIsKeptWhereCreateSaysAndNeededOnEveryOpen) {
  // Sits beside the configuration, named after it with a suffix.
  const fs::path password_file = config.string() + ".kopia-password";
  // The name is for failure messages; the two flags say whether create is told to use the keyring
  // and whether a keyring can be reached.
  struct Case {
    const char* name;
    bool keyring_flag_at_create;
    bool keyring_answers;
  };
  for (const Case c : {Case{"keyring", true, true}, Case{"password file", false, true},
                       Case{"keyring unreachable", true, false}}) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing: create refuses an occupied folder, and a password kept by the
    // case before would answer for this one. The password file goes with the configuration's
    // folder.
    fs::remove_all(repo);
    fs::remove_all(config.parent_path());
    fs::remove(keyring);
    // Blanks and a tab surround the password; the checks below expect them to be gone.
    Env env = {{"KOPIA_PASSWORD", "  twelve chars! \t"}};
    // An empty value stands for a keyring that cannot be reached. It is added after the usual
    // entry of the same name below, and the case relies on the later one winning.
    if (!c.keyring_answers) env.emplace_back("VYR_FAKE_KOPIA_KEYRING", "");
    auto words = with_common(create_words());
    // Drops --use-keyring, which works because with_common adds that word last.
    if (!c.keyring_flag_at_create) words.pop_back();
    Env all = {{"VYR_FAKE_KOPIA_KEYRING", keyring.string()}};
    all.insert(all.end(), env.begin(), env.end());
    // Uses run directly, since kopia() would put the keyring flag back.
    Outcome created = run(words, all);
    if (!c.keyring_answers) {
      // The repository is written before the password fails to be kept; a
      // second attempt finds the folder taken.
      EXPECT_EQ(created.code, 1);
      EXPECT_NE(last_line(created.err).find("unable to persist password: "), std::string::npos) << created.err;
      EXPECT_TRUE(fs::exists(repo / "kopia.repository"));
      Outcome again = run(words, all);
      EXPECT_EQ(last_line(again.err), "repository already initialized");
      // With no password kept there is nothing to reopen, so the remaining checks do not apply.
      continue;
    }
    ASSERT_EQ(created.code, 0) << created.err;
    // The password goes to one of the two places, not both: the file without the flag, the keyring
    // with it.
    EXPECT_EQ(fs::exists(password_file), !c.keyring_flag_at_create);
    EXPECT_EQ(fs::exists(keyring), c.keyring_flag_at_create);
    if (fs::exists(password_file)) {
      // The 13 trimmed bytes give 20 characters, padding included. Untrimmed, the 17 bytes would
      // have given 24.
      EXPECT_EQ(read_file(password_file), "dHdlbHZlIGNoYXJzIQ==");  // base64, trimmed
    }

    // Opened with the flag: the kept password is found either way.
    EXPECT_EQ(kopia({"snapshot", "list", "--json"}).out, "[]\n");
    // Without the flag only the password file is looked at; with neither,
    // the engine has to ask and cannot.
    std::vector<std::string> bare = {"snapshot", "list", "--json", "--config-file=" + config.string()};
    Outcome unflagged = run(bare);
    if (c.keyring_flag_at_create) {
      EXPECT_EQ(unflagged.code, 1);
      EXPECT_EQ(last_line(unflagged.err),
                "open repository: get password: password prompt error: inappropriate ioctl for device");
    } else {
      EXPECT_EQ(unflagged.code, 0) << unflagged.err;
    }
    // The environment wins, trimmed; a wrong one is refused.
    EXPECT_EQ(run(bare, {{"KOPIA_PASSWORD", "twelve chars!\n"}}).code, 0);
    // In the password file case the right password is on disk as well, so this also shows that a
    // wrong one from the environment is not replaced by the kept one.
    Outcome wrong = run(bare, {{"KOPIA_PASSWORD", "other password"}});
    EXPECT_EQ(wrong.code, 1);
    EXPECT_EQ(last_line(wrong.err), "open repository: unable to open repository: invalid repository password");
  }
}

TEST_F(KopiaEngine, OutputFormatsAsTheEngineWritesThem) {
  Outcome version = run({"--version"});
  EXPECT_EQ(version.code, 0);
  // rfind with position 0 tests for a prefix; the part after it is left open.
  EXPECT_EQ(version.out.rfind("0.23.1 build: ", 0), 0u) << version.out;
  // 19 is the length of the expected ending with its line feed.
  EXPECT_EQ(version.out.substr(version.out.size() - 19), " from: kopia/kopia\n") << version.out;

  write_file(source / "a.txt", "alpha");
  create_repository();
  // Five snapshots give ten times to hold against the pattern below.
  for (int i = 0; i < 5; ++i) {
    Outcome r = kopia({"snapshot", "create", source.string(), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // one compact line
    // A pretty-printed object would have a blank after its colons.
    EXPECT_EQ(r.out.find(": "), std::string::npos) << r.out;
  }
  // Go's RFC 3339 with nanoseconds: no fraction, or 1 to 9 digits without
  // trailing zeros.
  const std::regex engine_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)");
  for (const auto& s : list()) {
    for (const char* key : {"startTime", "endTime"}) {
      EXPECT_TRUE(std::regex_match(s[key].get<std::string>(), engine_time)) << s[key];
    }
  }
}

TEST_F(KopiaEngine, ListsComparesAndRestoresInTheEngineFormats) {
  write_file(source / "a.txt", "alpha");
  write_file(source / "sub/b.txt", "beta!!");
  fs::create_symlink("a.txt", source / "link");
  ::chmod((source / "sub").c_str(), 0750);
  ::chmod((source / "a.txt").c_str(), 04755);
  // 1700000000 is 2023-11-14 22:13:20 UTC, the time the listing pattern below spells out. The
  // folder needs it too, as it has a row of its own.
  for (const char* p : {"a.txt", "sub/b.txt", "link", "sub"}) set_mtime(source / p, 1700000000);
  create_repository();
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);
  const std::string root = list().back()["rootEntry"]["obj"];
  // Fixes the zone, so the local times in the listing do not depend on the machine.
  const Env utc = {{"TZ", "UTC0"}};

  // Mode as Go writes it, size in 12 columns, local time with its zone, the
  // object id in 34, the name; folders end in "/".
  Outcome ls = kopia({"ls", root, "--long", "--show-object-id"}, utc);
  ASSERT_EQ(ls.code, 0) << ls.err;
  // The groups are mode, size, object id and name.
  const std::regex line(R"(([-dLugt][-rwx]{9}) {1,12}(\d+) 2023-11-14 22:13:20 UTC ([0-9a-fk]+) +(\S+))");
  std::vector<std::string> shown;
  std::istringstream lines(ls.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // The id starts at column 48: mode 10, size 12 and time 23, each followed by a blank.
    EXPECT_EQ(l.find(m[3].str()), 10u + 1 + 12 + 1 + 23 + 1) << l;
    // The name starts one blank after the id column. An id of up to 34 characters puts it at 48 +
    // 34 + 1 = 83; a longer id is not cut but pushes the name right.
    EXPECT_EQ(l.size() - m[4].length(), 10u + 1 + 12 + 1 + 23 + 1 + std::max<std::size_t>(34, m[3].length()) + 1)
        << l;
    shown.push_back(m[1].str() + " " + m[2].str() + " " + m[4].str());
  }
  // The setuid bit of 04755 shows as a leading "u". The link's size is its target text, "a.txt",
  // and the folder's is the content below it, the 6 bytes of "beta!!".
  EXPECT_EQ(shown, (std::vector<std::string>{"urwxr-xr-x 5 a.txt", "Lrwxrwxrwx 5 link", "drwxr-x--- 6 sub/"}));
  Outcome not_dir = kopia({"ls", root + "/a.txt", "--long", "--show-object-id"});
  EXPECT_EQ(not_dir.code, 1);
  EXPECT_EQ(last_line(not_dir.err),
            "unable to get filesystem directory entry: " + root + "/a.txt is not a directory object");

  // Statistics: compact, no final line feed, eight counters per kind.
  write_file(source / "sub/c.txt", "new");
  ASSERT_EQ(kopia({"snapshot", "create", source.string(), "--json"}).code, 0);
  const std::string newer = list().back()["rootEntry"]["obj"];
  Outcome diff = kopia({"diff", root, newer, "--stats-only"});
  ASSERT_EQ(diff.code, 0) << diff.err;
  const std::string counters = R"({"added":%,"removed":0,"modified":%,"sameContentButDifferentMetadata":0,)"
                               R"("sameContentButDifferentMode":0,"sameContentButDifferentModificationTime":0,)"
                               R"("sameContentButDifferentUserOwner":0,"sameContentButDifferentGroupOwner":0})";
  // Each find stops at the first '%' still there, so the first call fills "added" and the second
  // "modified".
  auto with = [&](char added, char modified) {
    std::string c = counters;
    c[c.find('%')] = added;
    c[c.find('%')] = modified;
    return c;
  };
  // c.txt is the added file and sub the modified folder. The root is not counted: a file made
  // inside sub leaves the root's own time alone. Comparing the whole text also rules out a
  // trailing line feed.
  EXPECT_EQ(diff.out, R"({"fileEntries":)" + with('1', '0') + R"(,"directoryEntries":)" + with('0', '1') + "}");
  // The first pair is two files, the second a folder against a file; each has its own message.
  for (const auto& [a, b, why] : {std::tuple{root + "/a.txt", newer + "/a.txt", "comparing files not implemented yet"},
                                  std::tuple{root, newer + "/a.txt",
                                             "arguments to diff must both be directories or both non-directories"}}) {
    Outcome refused = kopia({"diff", a, b, "--stats-only"});
    EXPECT_EQ(refused.code, 1) << a;
    EXPECT_EQ(refused.out, "") << a;
    EXPECT_EQ(last_line(refused.err), why) << a;
  }

  // Restore into an existing empty folder, saying where and what it wrote.
  fs::path target = dir / "restore/Vyr Restore";
  fs::create_directories(target);
  Outcome restored = kopia({"snapshot", "restore", newer, target.string(), "--write-files-atomically", "--skip-owners"});
  ASSERT_EQ(restored.code, 0) << restored.err;
  EXPECT_EQ(restored.err.substr(0, restored.err.find('\n')),
            "Restoring to local filesystem (" + target.string() + ") with parallelism=8...");
  // Three files of 5, 6 and 3 bytes make the 14. The folders are the root and sub, and the link's
  // 5 bytes are left out.
  EXPECT_EQ(last_line(restored.err), "Restored 3 files, 2 directories and 1 symbolic links (14 B).");
  EXPECT_EQ(read_file(target / "sub/c.txt"), "new");
}

}  // namespace
}  // namespace kopia_test
