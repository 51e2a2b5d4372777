/*
 * Defines the commands the program accepts and dispatches to their handlers. The table pairs a
 * grammar with a function; run_engine hands copies of the grammars to the parser, answers version
 * and help itself, and otherwise finds the row whose words equal the parsed command's and returns
 * its handler's status. Adding a command means adding a row here, which also puts it in the usage
 * text.
 */
#include "engine.hpp"

#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "output.hpp"

namespace kopia_fake {
namespace {

// As the engine's release build prints it (the commit is the stand-in's own).
constexpr const char* kVersion = "0.23.1 build: 5e0a4e1c57d3b0d7d4a1b2c3e4f5061728394a5b from: kopia/kopia\n";

using Handler = int (*)(const Invocation&);

// Ties a grammar to its handler. The handler relies on the parser having enforced the spec, for
// example when it indexes args without checking their number.
struct Entry {
  CommandSpec spec;
  Handler handler;
};

const std::vector<Entry>& table() {
  using K = FlagKind;
  // Rows are positional: words, required arguments, optional argument name, variadic, flags. Flag
  // rows hold name, kind, required and environment variable, with trailing fields left at their
  // defaults. Reordering the struct fields would silently shift meanings or break these rows. Row
  // order is also the order of the usage listing.
  static const std::vector<Entry> entries = {
      {{{"repository", "create", "filesystem"},
        {},
        std::nullopt,
        false,
        {{"path", K::value, true},
         {"cache-directory", K::value},
         {"persist-credentials", K::boolean},
         {"no-check-for-updates", K::boolean},
         {"description", K::value}}},
       cmd_repository_create},
      {{{"repository", "sync-to", "filesystem"},
        {},
        std::nullopt,
        false,
        {{"path", K::value, true}, {"delete", K::boolean}, {"dry-run", K::boolean}}},
       cmd_repository_sync_filesystem},
      {{{"repository", "sync-to", "s3"},
        {},
        std::nullopt,
        false,
        {{"bucket", K::value, true},
         {"endpoint", K::value},
         {"region", K::value},
         {"access-key", K::value, true, "AWS_ACCESS_KEY_ID"},
         {"secret-access-key", K::value, true, "AWS_SECRET_ACCESS_KEY"},
         {"session-token", K::value, false, "AWS_SESSION_TOKEN"},
         {"prefix", K::value},
         {"delete", K::boolean},
         {"dry-run", K::boolean}}},
       cmd_repository_sync_s3},
      {{{"policy", "set"},
        {"target"},
        std::nullopt,
        true,
        {{"clear-ignore", K::boolean},
         {"ignore-cache-dirs", K::value},
         {"keep-latest", K::value},
         {"keep-hourly", K::value},
         {"keep-daily", K::value},
         {"keep-weekly", K::value},
         {"keep-monthly", K::value},
         {"keep-annual", K::value},
         {"add-ignore", K::repeated}}},
       cmd_policy_set},
      {{{"snapshot", "create"},
        {"source"},
        std::nullopt,
        true,
        {{"json", K::boolean}, {"description", K::value}}},
       cmd_snapshot_create},
      {{{"snapshot", "list"}, {}, "source", false, {{"json", K::boolean}}}, cmd_snapshot_list},
      {{{"snapshot", "verify"},
        {},
        "snapshot-ids",
        true,
        {{"verify-files-percent", K::value}, {"json", K::boolean}}},
       cmd_snapshot_verify},
      {{{"snapshot", "restore"},
        {"source", "target-path"},
        std::nullopt,
        false,
        {{"write-files-atomically", K::boolean}, {"skip-owners", K::boolean}}},
       cmd_snapshot_restore},
      {{{"ls"},
        {"object-path"},
        std::nullopt,
        false,
        {{"long", K::boolean}, {"show-object-id", K::boolean}}},
       cmd_ls},
      {{{"diff"}, {"object-path1", "object-path2"}, std::nullopt, false, {{"stats-only", K::boolean}}},
       cmd_diff},
      {{{"show"}, {"object-path"}, std::nullopt, false, {}}, cmd_show},
  };
  return entries;
}

}  // namespace

int run_engine(int argc, char** argv) {
  // Skips the program name, so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  // The parser stores a pointer to one of these elements in inv.command, so the vector must stay
  // alive and unchanged until the handler returns.
  std::vector<CommandSpec> specs;
  for (const auto& e : table()) specs.push_back(e.spec);

  Invocation inv;
  switch (parse_command_line(args, specs, inv)) {
    case ParseOutcome::version:
      print_out(kVersion);
      return 0;
    case ParseOutcome::help: {
      std::string usage = "usage: kopia [<flags>] <command> [<args> ...]\n\nCommands:\n";
      for (const auto& s : specs) {
        usage += " ";
        for (const auto& w : s.words) usage += " " + w;
        usage += "\n";
      }
      print_out(usage);
      return 0;
    }
    case ParseOutcome::run:
      break;
  }
  for (const auto& e : table()) {
    // Compared by words, not by address, because inv.command points into the copied specs. Those
    // copies come from this same table, so a successful parse finds its row here.
    if (e.spec.words == inv.command->words) return e.handler(inv);
  }
  return 1;
}

}  // namespace kopia_fake
