#include "vyr/core/engine.hpp"

#include <sys/stat.h>

#include "vyr/common/process.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/secret_mask.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/platform/keyring.hpp"

namespace vyr::core {
namespace {

constexpr std::string_view kNoEngineLine = "The backup engine did not complete the operation.";

// The engine reads settings from every variable of this family (its
// password, the password kept on connect, the diff program, fail-fast
// backups, log folders, the keyring switch, the cache folder...): one
// inherited from the user's shell would change what a command does, so the
// engine sees only those the runner sets itself.
const std::vector<std::string> kEngineVariables = {"KOPIA_"};

// A command whose environment may hold the passphrase or an S3 secret: the
// values are wiped when the run is over, on every path.
struct EngineCommand {
  process::Command command;
  EngineCommand() = default;
  EngineCommand(const EngineCommand&) = delete;
  EngineCommand& operator=(const EngineCommand&) = delete;
  ~EngineCommand() {
    for (auto& [name, value] : command.env) wipe(value);
  }
};

// The engine counts as installed when its program is a regular file; one
// that exists but cannot be spawned is a start failure instead.
bool engine_installed(const std::filesystem::path& program) {
  struct stat st {};
  return !program.empty() && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each line as delivered (terminator kept) plus one added line feed.
process::LineHandler collect_into(std::string& out, std::string& err) {
  return [&out, &err](process::Stream stream, std::string_view line) {
    std::string& buffer = stream == process::Stream::out ? out : err;
    buffer.append(line);
    buffer.push_back('\n');
  };
}

// Later pairs with the same name win; the order of first appearance is kept.
void set_env(process::Command& command, std::string name, std::string value) {
  for (auto& [existing, old] : command.env) {
    if (existing == name) {
      wipe(old);
      old = std::move(value);
      return;
    }
  }
  command.env.emplace_back(std::move(name), std::move(value));
}

}  // namespace

std::vector<std::string> common_kopia_args(const AppState& state) {
  std::vector<std::string> words = {"--config-file=" + text::utf8_lossy(state.engine_config_path.native()),
                                    "--disable-file-logging", "--no-progress"};
  for (const char* word : platform::kEngineSecretStoreWordsEveryCommand) words.emplace_back(word);
  return words;
}

std::string engine_error_sentence(std::string_view stderr_bytes) {
  const std::string decoded = text::utf8_lossy(stderr_bytes);
  auto line = text::last_useful_line(decoded, [](std::string_view line) -> std::optional<std::string_view> {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (text::trim(line).empty()) return std::nullopt;
    return line;
  });
  return "Backup engine: " + std::string(line ? *line : kNoEngineLine);
}

namespace {

Result<std::string, EngineFailure> run_engine(AppState& state, const std::vector<std::string>& words,
                                              const EnvPairs& env, const std::optional<std::string>& passphrase,
                                              const std::vector<std::string>& dropped, bool keep_output) {
  EngineCommand engine;
  process::Command& command = engine.command;
  command.program = state.engine_program;
  command.args = words;
  for (auto& word : common_kopia_args(state)) command.args.push_back(std::move(word));
  if (passphrase) set_env(command, "KOPIA_PASSWORD", *passphrase);
  for (const auto& [name, value] : env) set_env(command, name, value);
  command.unset_env = dropped;
  command.unset_env_prefixes = kEngineVariables;
  command.own_process_group = true;

  const auto failed = [](std::string sentence) { return EngineFailure{std::move(sentence), std::nullopt}; };
  if (!engine_installed(command.program)) return err(failed(sentences::kEngineNotInstalled));
  const bool cancelled_before = state.cancelled();
  auto spawned = process::Child::spawn(command);
  if (!spawned) return err(failed(sentences::kEngineCouldNotStart));
  std::shared_ptr<process::Child> child = std::move(*spawned);

  state.engine_child.put(child);
  // A cancellation that came while the engine was starting found no child
  // in the slot to end: end it here. (The flag is set before the slot is
  // looked at, and the slot is a lock, so one of the two always sees the
  // other.) A flag already set before the start is left as it was.
  if (!cancelled_before && state.cancelled()) child->kill();
  std::string out;
  std::string errors;
  const process::Exit exit = child->wait(collect_into(out, errors));
  // cancel_active_job may already have taken it.
  state.engine_child.take_if(child);

  if (exit.success()) return out;
  if (state.cancelled()) return err(failed(sentences::kJobCancelled));
  // Masked before the line is chosen: a secret with a line break could
  // otherwise leave its last piece as the line.
  std::vector<std::string_view> secrets;
  for (const auto& [name, value] : command.env) secrets.push_back(value);
  std::string decoded = text::utf8_lossy(errors);
  wipe(errors);
  const std::string masked = hide_secrets(decoded, secrets);
  wipe(decoded);
  EngineFailure failure{engine_error_sentence(masked), std::nullopt};
  if (keep_output && exit.code == 1) failure.output = std::move(out);
  return err(std::move(failure));
}

Result<std::string, std::string> sentence_only(Result<std::string, EngineFailure> run) {
  if (!run) return err(std::move(run.error().sentence));
  return std::move(*run);
}

}  // namespace

Result<std::string, std::string> run_kopia_with_env(AppState& state, const std::vector<std::string>& words,
                                                     const EnvPairs& env,
                                                     const std::optional<std::string>& passphrase,
                                                     const std::vector<std::string>& dropped) {
  return sentence_only(run_engine(state, words, env, passphrase, dropped, false));
}

Result<std::string, std::string> run_kopia(AppState& state, const std::vector<std::string>& words,
                                           const std::optional<std::string>& passphrase) {
  return run_kopia_with_env(state, words, {}, passphrase);
}

Result<std::string, EngineFailure> run_kopia_keeping_output(AppState& state, const std::vector<std::string>& words) {
  return run_engine(state, words, {}, std::nullopt, {}, true);
}

json::Json to_json(const EngineStatus& v) {
  json::Json o = json::Json::object();
  o["available"] = v.available;
  o["version"] = json::nullable(v.version);
  o["message"] = v.message;
  return o;
}

EngineStatus engine_status(const AppState& state) {
  const EngineStatus missing{false, std::nullopt, sentences::kEngineNotInstalled};
  if (!engine_installed(state.engine_program)) return missing;
  process::Command command;
  command.program = state.engine_program;
  command.args = {"--version"};
  command.unset_env_prefixes = kEngineVariables;
  auto spawned = process::Child::spawn(command);
  if (!spawned) return missing;
  std::string out;
  std::string errors;
  const process::Exit exit = (*spawned)->wait(collect_into(out, errors));
  return EngineStatus{exit.success(), text::trim(text::utf8_lossy(out)), "Backup engine ready"};
}

}  // namespace vyr::core
