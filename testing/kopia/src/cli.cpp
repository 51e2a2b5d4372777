/*
 * Turns the argument list into an Invocation in one left-to-right pass, then checks the result
 * against the chosen command's grammar. Words build up until they spell a command; later plain
 * tokens become positional arguments, while flags are stored by name as they appear. Environment
 * fallbacks are filled in after the pass and before the required-flag check. The Invocation
 * accessors then read that map, taking the last value where a single one is wanted. A grammar
 * error ends the process through fail_message, so callers see only successful outcomes.
 */
#include "cli.hpp"

#include <algorithm>
#include <cstdlib>

#include "output.hpp"
#include "password.hpp"

namespace kopia_fake {
namespace {

// Searched before the command's own flags, so these names win over a command's and are accepted
// even ahead of the command words.
const std::vector<FlagSpec>& global_flags() {
  static const std::vector<FlagSpec> flags = {
      {"config-file", FlagKind::value},
      {"disable-file-logging", FlagKind::boolean},
      {"no-progress", FlagKind::boolean},
      {kKeyringFlag, FlagKind::boolean},
  };
  return flags;
}

[[noreturn]] void parse_error(const std::string& what) {
  fail_message("kopia: error: " + what + ", try --help");
}

const FlagSpec* find_flag(const std::vector<FlagSpec>& flags, const std::string& name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool is_bool_text(const std::string& v) { return v == "true" || v == "false"; }

}  // namespace

bool Invocation::has(const std::string& name) const { return flags.count(name) != 0; }

// An absent flag and an explicit "--name=false" both read as false; has() tells them apart.
bool Invocation::flag_bool(const std::string& name) const {
  auto it = flags.find(name);
  return it != flags.end() && !it->second.empty() && it->second.back() == "true";
}

std::optional<std::string> Invocation::value(const std::string& name) const {
  auto it = flags.find(name);
  if (it == flags.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<std::string> Invocation::values(const std::string& name) const {
  auto it = flags.find(name);
  return it == flags.end() ? std::vector<std::string>{} : it->second;
}

ParseOutcome parse_command_line(const std::vector<std::string>& argv,
                                const std::vector<CommandSpec>& commands, Invocation& out) {
  std::vector<std::string> words;  // command words matched so far
  bool only_positional = false;

  auto command_complete = [&]() -> const CommandSpec* {
    for (const auto& c : commands) {
      if (c.words == words) return &c;
    }
    return nullptr;
  };

  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& token = argv[i];
    if (!only_positional && token == "--") {
      only_positional = true;
      continue;
    }
    if (!only_positional && token.size() > 2 && token.compare(0, 2, "--") == 0) {
      std::string body = token.substr(2);
      std::optional<std::string> inline_value;
      if (auto eq = body.find('='); eq != std::string::npos) {
        inline_value = body.substr(eq + 1);
        body.resize(eq);
      }
      // Returns at once, leaving later tokens unchecked and out.command possibly null, so callers
      // must not use the command for these outcomes. An error earlier on the line still wins.
      if (body == "version") return ParseOutcome::version;
      if (body == "help") return ParseOutcome::help;

      const FlagSpec* spec = find_flag(global_flags(), body);
      // A command's flags are known only once its words are complete: "--json snapshot list" is
      // refused, "snapshot list --json" is accepted.
      if (spec == nullptr && out.command != nullptr) spec = find_flag(out.command->flags, body);
      if (spec == nullptr) parse_error("unknown long flag '--" + body + "'");

      std::string value;
      if (spec->kind == FlagKind::boolean) {
        value = inline_value.value_or("true");
        if (!is_bool_text(value)) {
          parse_error("invalid boolean value '" + value + "' for flag '--" + body + "'");
        }
      } else if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < argv.size()) {
        // The next token is taken whatever it looks like, so "--path --delete" stores "--delete"
        // as the path.
        value = argv[++i];
      } else {
        parse_error("expected argument for flag '--" + body + "'");
      }
      auto& slot = out.flags[body];
      if (!slot.empty() && spec->kind != FlagKind::repeated) {
        parse_error("flag '" + body + "' cannot be repeated");
      }
      slot.push_back(value);
      continue;
    }
    // A lone "-" is too short to be a flag and goes on as a plain word.
    if (!only_positional && token.size() > 1 && token[0] == '-') {
      parse_error("unknown short flag '" + token.substr(0, 2) + "'");
    }

    if (out.command == nullptr) {
      // Still choosing the command: the token must continue some command's words.
      words.push_back(token);
      bool prefix = false;
      for (const auto& c : commands) {
        if (c.words.size() >= words.size() &&
            std::equal(words.begin(), words.end(), c.words.begin())) {
          prefix = true;
        }
      }
      if (!prefix) parse_error("expected command but got \"" + token + "\"");
      // Stays null while the words are only a prefix: "snapshot" waits for more, "snapshot list"
      // matches. The first full match ends the search, so no command's words may begin another's.
      out.command = command_complete();
      continue;
    }
    out.args.push_back(token);
  }

  if (out.command == nullptr) parse_error("expected command but got nothing");

  const CommandSpec& c = *out.command;
  // Runs before the required check so that a variable can satisfy a required flag.
  for (const auto& f : c.flags) {
    if (f.envar == nullptr || out.has(f.name)) continue;
    const char* from_env = std::getenv(f.envar);
    if (from_env != nullptr && *from_env != '\0') out.flags[f.name].push_back(from_env);
  }
  for (const auto& f : c.flags) {
    if (f.required && !out.has(f.name)) parse_error("required flag --" + f.name + " not provided");
  }
  if (out.args.size() < c.required_args.size()) {
    // The count of given arguments indexes the first missing name: with one of two given,
    // required_args[1] is reported.
    parse_error("required argument '" + c.required_args[out.args.size()] + "' not provided");
  }
  std::size_t max_args = c.required_args.size() + (c.optional_args ? 1 : 0);
  if (!c.variadic && out.args.size() > max_args) parse_error("unexpected " + out.args[max_args]);

  out.config_file = out.value("config-file").value_or("");
  return ParseOutcome::run;
}

}  // namespace kopia_fake
