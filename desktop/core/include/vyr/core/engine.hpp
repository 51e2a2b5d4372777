#pragma once
// The one way to run the backup engine.
//
// Callers hold the operation lock, pass their own words and interpret the
// output themselves; the runner appends the common arguments, keeps the child
// in the engine-child slot while it runs (so cancel_active_job can kill it)
// and answers the engine's standard output or one sentence:
//     auto out = run_kopia(state, {"snapshot", "list", "--json"});
//     if (!out) return err(out.error());   // e.g. "Backup engine: ..."
// The call blocks its thread until the engine ends; there is no time-out.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// "--config-file=<engine_config_path>", "--disable-file-logging", "--no-progress",
// then the platform's secret-store words for every command (Linux:
// "--use-keyring", without which the engine would not find the passphrase
// it keeps there).
std::vector<std::string> common_kopia_args(const AppState& state);

// The passphrase, when given, reaches the engine only as KOPIA_PASSWORD; the
// pairs of `env` are set after it, in order, and the variables named in
// `dropped`, and every inherited KOPIA_* variable, are taken out of what the
// engine inherits. Output on success: every line as
// the engine wrote it followed by one added line feed. The engine runs as
// the leader of its own process group, so a cancellation also ends what it
// started. Its error line never shows the passphrase or an environment
// value (see hide_secrets).
Result<std::string, std::string> run_kopia_with_env(AppState& state, const std::vector<std::string>& words,
                                                     const EnvPairs& env,
                                                     const std::optional<std::string>& passphrase,
                                                     const std::vector<std::string>& dropped = {});

Result<std::string, std::string> run_kopia(AppState& state, const std::vector<std::string>& words,
                                           const std::optional<std::string>& passphrase = std::nullopt);

// A failed run whose standard output the caller still reads: the engine's
// output is kept when it ran to exit status 1 (it reports findings that
// way), and is absent otherwise (another status, a signal, a cancellation,
// a start failure).
struct EngineFailure {
  std::string sentence;
  std::optional<std::string> output;
};

// run_kopia, keeping the standard output of an exit-1 failure.
Result<std::string, EngineFailure> run_kopia_keeping_output(AppState& state, const std::vector<std::string>& words);

struct EngineStatus {
  bool available = false;
  std::optional<std::string> version;
  std::string message;

  bool operator==(const EngineStatus&) const = default;
};

json::Json to_json(const EngineStatus& v);  // keys: available, version, message

// Runs the engine with "--version" only (no slot, no cancel flag); never fails.
EngineStatus engine_status(const AppState& state);

// The sentence for a failed run from its standard error, exactly as the
// runner builds it (exposed for the callers' tests).
std::string engine_error_sentence(std::string_view stderr_bytes);

}  // namespace vyr::core
