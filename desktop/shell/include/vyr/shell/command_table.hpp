#pragma once
// The 39 commands the page calls: one row each, alphabetical.
//
// A row says how the command runs (direct on the main thread, as a task, or
// as a remote task whose work goes to the blocking pool), which of the
// application handle and the registered AppState its body takes, its
// argument keys and kinds in the order the body takes them, and the body.
// A command whose body has not landed checks its arguments and then answers
// the not-available sentence, never a success.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/core/app_state.hpp"
#include "vyr/shell/app.hpp"
#include "vyr/shell/arguments.hpp"
#include "vyr/shell/ipc.hpp"

namespace vyr::shell {

inline constexpr const char* kLocalNotAvailable = "This feature is not available in this build of Vyr yet.";
inline constexpr const char* kRemoteNotAvailable =
    "Remote targets and fleet control are not available in this build of VYR yet.";

enum class Runs { direct, task, remote };

// `state` is non-null exactly when the row takes the AppState.
using Body = std::function<IpcAnswer(App& app, core::AppState* state, Args& args)>;

struct CommandRow {
  std::string name;
  Runs runs = Runs::task;
  bool takes_handle = false;
  bool takes_state = false;
  std::vector<ArgSpec> args;
  // Remote rows: the answer when the worker is lost (a body that throws).
  std::string lost_sentence;
  Body body;
};

const std::vector<CommandRow>& command_table();

// The row named exactly `name` (bytes, case), or null.
const CommandRow* find_command(const std::vector<CommandRow>& table, std::string_view name);

// Starts the one-time receiver reconciliation (once per process) when the
// host has a remote side.
void schedule_remote_target_reconciliation(App& app);

}  // namespace vyr::shell
