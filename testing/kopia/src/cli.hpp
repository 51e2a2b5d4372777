#pragma once
// Command-line grammar: command words, positional arguments and long flags.
// Anything outside the grammar is refused with the parser's own wording.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kopia_fake {

enum class FlagKind { boolean, value, repeated };

struct FlagSpec {
  std::string name;  // without the leading "--"
  FlagKind kind;
  bool required = false;
  // A variable that gives the value when the flag is not on the command
  // line; set but empty counts as not given, as the engine's parser has it.
  const char* envar = nullptr;
};

struct CommandSpec {
  std::vector<std::string> words;           // e.g. {"snapshot", "create"}
  std::vector<std::string> required_args;   // names of required positionals
  std::optional<std::string> optional_args;  // name of trailing optional/variadic ones
  bool variadic = false;                     // last required/optional may repeat
  std::vector<FlagSpec> flags;
};

struct Invocation {
  const CommandSpec* command = nullptr;
  std::vector<std::string> args;
  std::map<std::string, std::vector<std::string>> flags;  // name -> values ("true" for bools)
  std::string config_file;

  bool has(const std::string& name) const;
  bool flag_bool(const std::string& name) const;
  std::optional<std::string> value(const std::string& name) const;
  std::vector<std::string> values(const std::string& name) const;
};

enum class ParseOutcome { run, version, help };

// Parses argv[1..]. Exits with status 1 and the parser's message on error.
ParseOutcome parse_command_line(const std::vector<std::string>& argv,
                                const std::vector<CommandSpec>& commands, Invocation& out);

}  // namespace kopia_fake
