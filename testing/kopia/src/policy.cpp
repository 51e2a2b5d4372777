// policy set: per-source ignore rules and retention counts.
#include <algorithm>

#include "commands.hpp"
#include "output.hpp"
#include "source.hpp"
#include "store.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// A count flag: decimal digits, or "inherit" to drop the setting.
void apply_count(const Invocation& inv, const char* flag, const char* field,
                 std::optional<std::uint32_t>& slot, std::vector<std::string>& changes) {
  auto v = inv.value(flag);
  if (!v) return;
  if (*v == "inherit") {
    slot.reset();
    changes.push_back(std::string(" - resetting \"") + field + "\" to a default value inherited from parent.");
    return;
  }
  // Ten digits is the length of 4294967295, the largest 32-bit value, so the size cap keeps
  // std::stoull from throwing on overflow and the range check below refuses what is left, such as
  // 4294967296. An empty value, a sign or a space fails the digit test, so "-1" never reaches the
  // conversion.
  bool digits = !v->empty() && v->size() <= 10 &&
                std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned long long n = digits ? std::stoull(*v) : 0;
  if (!digits || n > 0xffffffffULL) {
    fail_message(std::string("can't parse the ") + flag + " field: invalid number: " + *v);
  }
  slot = static_cast<std::uint32_t>(n);
  changes.push_back(std::string(" - setting \"") + field + "\" to " + *v + ".");
}

}  // namespace

// Edits pile up in the local policies and are saved once, after the last target. A flag value that
// can't be parsed ends the command before that save, so the stored policies stay as they were.
int cmd_policy_set(const Invocation& inv) {
  Store store = Store::open(inv);
  auto policies = store.policies();
  // Every target is read before any policy changes, with this connection's
  // host and user for a bare path.
  std::vector<SourceInfo> targets;
  for (const auto& arg : inv.args) {
    targets.push_back(
        parse_source_info(arg, store.host(), store.user(), "unable to parse source info: " + go_quote(arg) + ": "));
  }
  for (const auto& target : targets) {
    // The key is the source's text form, so two arguments that resolve to the same text edit one
    // entry.
    Policy& p = policies[target.text()];
    std::vector<std::string> changes;
    // Clearing runs before the adds, so giving both flags replaces the list: old rules a and b
    // with an added c leave c alone.
    if (inv.flag_bool("clear-ignore")) {
      p.ignore.clear();
      changes.push_back(" - removing all rules for files to ignore");
    }
    for (const auto& pattern : inv.values("add-ignore")) {
      // A pattern is kept once, at its first position, but the change message is written for a
      // repeat too.
      if (std::find(p.ignore.begin(), p.ignore.end(), pattern) == p.ignore.end()) {
        p.ignore.push_back(pattern);
      }
      changes.push_back(" - adding \"" + pattern + "\" to files to ignore");
    }
    if (auto v = inv.value("ignore-cache-dirs")) {
      if (*v == "true" || *v == "false") {
        // The setting has three states: "true" and "false" are stored as explicit values, while
        // "inherit" empties the slot.
        p.ignore_cache_dirs = *v == "true";
      } else if (*v == "inherit") {
        p.ignore_cache_dirs.reset();
      } else {
        fail_message("can't parse the ignore-cache-dirs field: invalid value: " + *v);
      }
      changes.push_back(" - setting \"ignore cache dirs\" to " + *v + ".");
    }
    // A count of 0 is stored and differs from an unset one: with keep-latest 0, retention_reasons
    // gives no "latest" reason, while "inherit" brings back its default of 10.
    apply_count(inv, "keep-latest", "number of latest backups to keep", p.retention.keep_latest, changes);
    apply_count(inv, "keep-hourly", "number of hourly backups to keep", p.retention.keep_hourly, changes);
    apply_count(inv, "keep-daily", "number of daily backups to keep", p.retention.keep_daily, changes);
    apply_count(inv, "keep-weekly", "number of weekly backups to keep", p.retention.keep_weekly, changes);
    apply_count(inv, "keep-monthly", "number of monthly backups to keep", p.retention.keep_monthly, changes);
    apply_count(inv, "keep-annual", "number of annual backups to keep", p.retention.keep_annual, changes);

    std::string msg = "Setting policy for " + target.text() + "\n";
    for (const auto& c : changes) msg += c + "\n";
    print_err(msg);
  }
  store.save_policies(policies);
  return 0;
}

}  // namespace kopia_fake
