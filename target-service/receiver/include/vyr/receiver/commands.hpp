#pragma once
// The receiver's command line: the dispatch, the start-up steps every
// command shares and the one-shot commands. Every command prints its result
// lines on standard output and, on failure, "VYR Target: " and the error's
// sentence on standard error, and answers the exit status (0 or 1).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>

#include "vyr/client/target_client.hpp"
#include "vyr/platform/secret_store.hpp"
#include "vyr/receiver/console.hpp"
#include "vyr/receiver/options.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::receiver {

inline constexpr std::string_view kUsage =
    "Usage: vyr-target enroll --repository PATH [--trust PATH] | status | invite-agent | run-once | run | "
    "verify [--commit ID] | restore --destination PATH [--commit ID]";

// What a command is given besides its arguments.
struct Context {
  Console& console;
  platform::SecretStore& store;          // holds the identity items
  client::ClientOptions client_options;  // only tests set a CA file
  int input_fd = STDIN_FILENO;           // where the invitation is read
  unsigned loop_speed = 1;               // only tests run the loop's time faster
};

struct StatePaths {
  std::filesystem::path config;     // the state folder's config.json
  std::filesystem::path trust_pin;  // --trust, else the installed pin
};

// The installed pin's path, a setting of the build.
std::filesystem::path default_trust_pin_path();

TargetResult<StatePaths> state_paths(const Arguments& args);

struct ClientConfig {
  client::TargetClient client;
  client::TargetConfig config;
  StatePaths paths;
};
// The enrolment and a client for its origins, once the installed pin is the
// one it was enrolled with.
TargetResult<ClientConfig> client_config(const Arguments& args, const client::ClientOptions& options);

// Prompts on standard error and reads one line from `fd`: to the first line
// feed or the end of input, at most 4096 bytes, never a byte past the line.
TargetResult<std::string> read_invitation(Console& console, int fd);

// --commit when given, else the newest published recovery point.
TargetResult<std::string> selected_commit(const repository::TargetRepository& repository, const Arguments& args);

// The program: `args` are those after the program name. Answers the exit
// status; the commands run-once and run come from the receive loop.
int run_program(const Arguments& args, Context& context);

// Prints the failure output and answers 1.
int fail(Console& console, const TargetError& error);

}  // namespace vyr::receiver
