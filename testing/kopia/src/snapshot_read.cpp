// snapshot list and snapshot verify.
#include <algorithm>
#include <cstdlib>
#include <set>

#include "commands.hpp"
#include "output.hpp"
#include "retention.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// Builds the same text as SourceInfo::text() for a source with a path, so the result can be used
// as a key into the policies.
std::string source_key(const Json& snap) {
  const Json& s = snap["source"];
  return s.value("userName", "") + "@" + s.value("host", "") + ":" + s.value("path", "");
}

// The engine's verifier: a tree walk that visits each object once (so
// identical files and identical folders count once), reads every file and
// symbolic link it samples, and carries, beside what it did, what the roots'
// summaries say it should find (duplicates included, links not in bytes).
struct VerifyTotals {
  // processed_bytes adds up the sizes recorded in the entries, links included, whether or not the
  // content is read. files and bytes grow only when an object was really read, so at 0 percent
  // both stay 0.
  std::uint64_t processed = 0, processed_bytes = 0, files = 0, bytes = 0;
  std::uint64_t expected_objects = 0, expected_files = 0, expected_bytes = 0;
  std::uint64_t errors = 0;
  std::string first_error;
};

// expect() is called for each root to sum up what its summary promises, and process() then walks
// it. One Verifier serves all roots, so seen_ spans the whole run: a folder shared by two
// snapshots is walked once but expected twice.
class Verifier {
 public:
  Verifier(const Store& store, double percent) : store_(store), percent_(percent) {}

  void expect(const Summary& s) {
    // A root summary with 3 files, 2 folders and 1 link adds 6 objects but only 3 files. The
    // folder count already includes the root itself.
    totals.expected_objects += s.files + s.dirs + s.symlinks;
    totals.expected_files += s.files;
    totals.expected_bytes += s.size;
  }

  void process(const Entry& e, const std::string& where) {
    // Marked as seen before any check, so a bad object is reported once, under the first path that
    // leads to it. Only the id is compared: a file and a link with the same bytes are one object.
    if (!seen_.insert(e.obj).second) return;
    if (e.type != 'd') return verify_file(e, where);
    totals.processed++;
    std::vector<Entry> entries;
    std::string problem;
    // An unreadable folder ends only its own branch; its siblings and the other roots are still
    // checked.
    if (!load_directory(store_, e.obj, entries, problem)) return report(where, "error reading directory: " + problem);
    for (const auto& child : entries) process(child, where + "/" + child.name);
  }

  void report(const std::string& where, const std::string& problem) {
    // The old value is tested, so only the first problem is kept, while each one is counted and
    // printed.
    if (totals.errors++ == 0) totals.first_error = problem;
    print_err("error processing " + where + ": " + problem + "\n");
  }

  VerifyTotals totals;

 private:
  void verify_file(const Entry& e, const std::string& where) {
    totals.processed++;
    totals.processed_bytes += e.size;
    // Presence is checked for each distinct file or link, even at 0 percent; only the reading
    // below depends on the sample.
    if (!store_.has_object(e.obj)) return report(where, "verify object: object " + e.obj + " not found");
    if (!sampled()) return;
    std::string data, problem;
    // read_object also hashes the bytes, so changed content is found only in sampled files.
    // Folders are always read and hashed, through load_directory.
    if (!store_.read_object(e.obj, data, problem)) return report(where, "error reading object " + e.obj + ": " + problem);
    totals.files++;
    totals.bytes += data.size();
  }

  bool sampled() const {
    if (percent_ >= 100) return true;
    if (percent_ <= 0) return false;
    unsigned long r = std::strtoul(random_hex(2).c_str(), nullptr, 16);
    // The percentage is compared in hundredths: for 2.5 the remainder, which lies between 0 and
    // 9999, must be below 250.
    return static_cast<double>(r % 10000) < percent_ * 100;
  }

  const Store& store_;
  double percent_;
  std::set<std::string> seen_;
};

}  // namespace

// Works out the retention reasons for all snapshots first and filters afterwards, so a path
// argument changes which records are shown but not their reasons.
int cmd_snapshot_list(const Invocation& inv) {
  Store store = Store::open(inv);
  auto all = store.snapshots();
  auto policies = store.policies();

  std::optional<std::string> filter;
  if (!inv.args.empty()) filter = source_path(inv.args[0]);

  // Retention reasons are worked out per source, as the listing shows them.
  std::map<std::string, std::vector<std::size_t>> by_source;
  // Positions are kept rather than copies, so that the reasons can be written back into the right
  // records. They are added in rising order, which leaves each group oldest first, as snapshots()
  // sorts.
  for (std::size_t i = 0; i < all.size(); ++i) by_source[source_key(all[i])].push_back(i);
  for (auto& [key, indexes] : by_source) {
    std::vector<Json> group;
    for (auto i : indexes) group.push_back(all[i]);
    Retention r = policies.count(key) ? policies[key].retention : Retention{};
    auto reasons = retention_reasons(group, r);
    for (std::size_t k = 0; k < indexes.size(); ++k) all[indexes[k]]["retentionReason"] = reasons[k];
  }

  Json out = Json::array();
  for (auto& snap : all) {
    // Only the path is compared, so snapshots of the same path under another user or host are
    // listed too.
    if (filter && snap["source"].value("path", "") != *filter) continue;
    out.push_back(snap);
  }
  if (inv.flag_bool("json")) {
    print_out(out.dump(2) + "\n");
    return 0;
  }
  std::string last_source;
  for (auto& snap : out) {
    std::string key = source_key(snap);
    // Records come in order of time, not grouped by source. A heading is printed whenever the
    // source differs from the line before, so snapshots of a, b and a again give three headings.
    if (key != last_source) print_out((last_source.empty() ? "" : "\n") + key + "\n");
    last_source = key;
    const Json& st = snap["stats"];
    print_out("  " + snap.value("startTime", "") + " " + snap["rootEntry"].value("obj", "") + " " +
              std::to_string(st.value("totalSize", std::uint64_t{0})) + " B files:" +
              std::to_string(st.value("fileCount", std::uint64_t{0}) +
                             st.value("cachedFiles", std::uint64_t{0})) +
              " dirs:" + std::to_string(st.value("dirCount", std::uint64_t{0})) + "\n");
  }
  return 0;
}

// Checks the folder trees of the chosen snapshots and, for the given share of files, their
// content. The default of 0 percent reads all folders but only looks whether file objects exist.
int cmd_snapshot_verify(const Invocation& inv) {
  Store store = Store::open(inv);
  double percent = 0;
  if (auto p = inv.value("verify-files-percent")) {
    char* end = nullptr;
    percent = std::strtod(p->c_str(), &end);
    // The whole value must be a number: "12x" leaves end at the "x" and fails. Empty text needs
    // its own test, because strtod then leaves end at the terminator, just as after a good number.
    if (p->empty() || *end != '\0' || percent < 0 || percent > 100) {
      fail_message("kopia: error: invalid value '" + *p + "' for flag '--verify-files-percent', try --help");
    }
  }

  // Arguments are snapshot ids; with none, every snapshot is verified.
  std::vector<Json> manifests;
  if (inv.args.empty()) manifests = store.snapshots();
  // An unknown id is only printed here; the shortfall is noticed below by comparing the counts. An
  // id given twice is added twice, so repeats do not upset that comparison.
  for (const auto& id : inv.args) {
    if (auto snap = store.snapshot(id)) {
      manifests.push_back(*snap);
    } else {
      print_err("unable to parse snapshot manifest " + id + ": snapshot not found\n");
    }
  }

  Verifier verifier(store, percent);
  if (manifests.size() < inv.args.size()) {
    // The walk never starts: the one error is the missing snapshots.
    verifier.report("tree walker enqueue", "found " + std::to_string(manifests.size()) + " of the " +
                                               std::to_string(inv.args.size()) + " requested snapshot IDs to verify");
  } else {
    std::vector<std::pair<Entry, std::string>> roots;
    for (const auto& snap : manifests) {
      // The two branches differ in kind, so the result is a temporary copy, which this const
      // reference keeps alive until the end of the loop pass. A record without a root entry gets
      // an empty object id, which the walk then reports as not a directory.
      const Json& re = snap.contains("rootEntry") ? snap["rootEntry"] : Json::object();
      Entry root;
      root.type = 'd';
      root.obj = re.value("obj", "");
      root.summ = read_summary(re.contains("summ") ? re["summ"] : Json::object());
      verifier.expect(root.summ);
      roots.emplace_back(root, source_key(snap) + "@" + snap.value("startTime", ""));
    }
    // Runs after all roots have been added to the expected totals, so those are complete whatever
    // errors the walk meets.
    for (const auto& [root, where] : roots) verifier.process(root, where);
  }
  const VerifyTotals& t = verifier.totals;

  if (inv.flag_bool("json")) {
    Json stats = Json::object();
    stats["processedObjectCount"] = t.processed;
    stats["processedBytes"] = t.processed_bytes;
    stats["readFileCount"] = t.files;
    stats["readBytes"] = t.bytes;
    stats["expectedTotalObjectCount"] = t.expected_objects;
    stats["expectedTotalFileCount"] = t.expected_files;
    stats["expectedTotalBytes"] = t.expected_bytes;
    Json line = Json::object();
    line["stats"] = stats;
    line["errorCount"] = t.errors;
    // Only the first error is kept, as the engine keeps one at its default
    // error limit.
    if (t.errors > 0) line["errorStrings"] = Json::array({t.first_error});
    print_out(line.dump() + "\n");
  } else {
    print_err("Finished processing " + std::to_string(t.processed) + " objects. Read " + std::to_string(t.files) +
              " files (" + std::to_string(t.bytes) + " B).\n");
  }
  // As the engine: findings are a failure, after the result was printed;
  // a single one is reported as itself.
  if (t.errors == 1) fail_message(t.first_error);
  if (t.errors > 1) fail_message("encountered " + std::to_string(t.errors) + " errors");
  return 0;
}

}  // namespace kopia_fake
