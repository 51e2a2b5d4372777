#pragma once
// A command from the target to one agent. It leaves the target only as the
// plaintext of a sealed rendezvous message.
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/error.hpp"

namespace vyr::relay {

struct FleetCommand {
  std::string schema;
  std::string command_id;
  std::string repository_id;
  std::string issued_at;   // RFC 3339
  std::string expires_at;  // RFC 3339
  std::string action;
  std::optional<std::string> path;  // absent is written as null
  std::vector<std::string> sources;

  // Binds the command to `repository_id` and to the issue and expiry windows
  // around `now`. Errors are of kind Protocol.
  Result<void, AgentError> validate(std::string_view repository_id, time::TimePoint now) const;
};

// The seven action words.
bool is_fleet_action(std::string_view action);

// Compact JSON, keys in declared order. Fails (English text) only when a
// text is not valid UTF-8.
Result<std::string, std::string> write_fleet_command(const FleetCommand& command);

}  // namespace vyr::relay
