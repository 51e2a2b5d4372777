// snapshot list and snapshot verify.
#include <algorithm>
#include <cstdlib>

#include "commands.hpp"
#include "output.hpp"
#include "retention.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

std::string source_key(const Json& snap) {
  const Json& s = snap["source"];
  return s.value("userName", "") + "@" + s.value("host", "") + ":" + s.value("path", "");
}

struct VerifyTotals {
  std::uint64_t objects = 0, files = 0, bytes = 0, errors = 0;
};

class Verifier {
 public:
  Verifier(const Store& store, double percent) : store_(store), percent_(percent) {}

  void verify_entry(const Entry& e, const std::string& where) {
    totals.objects++;
    if (e.type == 'd') {
      std::vector<Entry> entries;
      std::string problem;
      if (!load_directory(store_, e.obj, entries, problem)) {
        report(where, problem);
        return;
      }
      for (const auto& child : entries) verify_entry(child, where + "/" + child.name);
      return;
    }
    if (!store_.has_object(e.obj)) {
      report(where, "object " + e.obj + " not found");
      return;
    }
    if (e.type != 'f' || !sampled()) return;
    std::string data, problem;
    if (!store_.read_object(e.obj, data, problem)) {
      report(where, problem);
      return;
    }
    if (data.size() != e.size) {
      report(where, "object " + e.obj + " has " + std::to_string(data.size()) +
                        " bytes, expected " + std::to_string(e.size));
      return;
    }
    totals.files++;
    totals.bytes += data.size();
  }

  VerifyTotals totals;

 private:
  bool sampled() const {
    if (percent_ >= 100) return true;
    if (percent_ <= 0) return false;
    unsigned long r = std::strtoul(random_hex(2).c_str(), nullptr, 16);
    return static_cast<double>(r % 10000) < percent_ * 100;
  }

  void report(const std::string& where, const std::string& problem) {
    totals.errors++;
    print_err("failed on " + where + ": " + problem + "\n");
  }

  const Store& store_;
  double percent_;
};

}  // namespace

int cmd_snapshot_list(const Invocation& inv) {
  Store store = Store::open(inv);
  auto all = store.snapshots();
  auto policies = store.policies();

  std::optional<std::string> filter;
  if (!inv.args.empty()) filter = source_path(inv.args[0]);

  // Retention reasons are worked out per source, as the listing shows them.
  std::map<std::string, std::vector<std::size_t>> by_source;
  for (std::size_t i = 0; i < all.size(); ++i) by_source[source_key(all[i])].push_back(i);
  for (auto& [key, indexes] : by_source) {
    std::vector<Json> group;
    for (auto i : indexes) group.push_back(all[i]);
    std::string path = group.front()["source"].value("path", "");
    Retention r = policies.count(path) ? policies[path].retention : Retention{};
    auto reasons = retention_reasons(group, r);
    for (std::size_t k = 0; k < indexes.size(); ++k) all[indexes[k]]["retentionReason"] = reasons[k];
  }

  Json out = Json::array();
  for (auto& snap : all) {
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

int cmd_snapshot_verify(const Invocation& inv) {
  Store store = Store::open(inv);
  double percent = 0;
  if (auto p = inv.value("verify-files-percent")) {
    char* end = nullptr;
    percent = std::strtod(p->c_str(), &end);
    if (p->empty() || *end != '\0' || percent < 0 || percent > 100) {
      fail_message("kopia: error: invalid value '" + *p + "' for flag '--verify-files-percent', try --help");
    }
  }

  // Resolve every id before anything is read.
  std::vector<std::pair<Entry, std::string>> roots;
  auto add_snapshot = [&](const Json& snap) {
    Entry root;
    root.type = 'd';
    root.obj = snap["rootEntry"].value("obj", "");
    roots.emplace_back(root, snap["source"].value("path", ""));
  };
  if (inv.args.empty()) {
    for (const auto& snap : store.snapshots()) add_snapshot(snap);
  }
  for (const auto& id : inv.args) {
    if (auto snap = store.snapshot(id)) {
      add_snapshot(*snap);
    } else if (store.has_object(id)) {
      Entry root;
      root.type = id[0] == 'k' ? 'd' : 'f';
      root.obj = id;
      std::string data, problem;
      if (root.type == 'f' && store.read_object(id, data, problem)) root.size = data.size();
      roots.emplace_back(root, id);
    } else {
      fail_message("unable to find snapshot or object: " + id);
    }
  }

  Verifier verifier(store, percent);
  for (const auto& [root, where] : roots) verifier.verify_entry(root, where);
  const VerifyTotals& t = verifier.totals;

  print_err("Finished processing " + std::to_string(t.objects) + " objects.\n");
  if (inv.flag_bool("json")) {
    Json line = Json::object();
    line["errorCount"] = t.errors;
    Json stats = Json::object();
    stats["processedObjectCount"] = t.objects;
    stats["readFileCount"] = t.files;
    stats["readBytes"] = t.bytes;
    line["stats"] = stats;
    print_out(line.dump() + "\n");
  } else {
    print_out("Read " + std::to_string(t.files) + " files (" + std::to_string(t.bytes) +
              " B), found " + std::to_string(t.errors) + " errors.\n");
  }
  // As the engine: findings are a failure, after the result was printed.
  if (t.errors > 0) fail_message("encountered " + std::to_string(t.errors) + " errors");
  return 0;
}

}  // namespace kopia_fake
