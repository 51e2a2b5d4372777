#pragma once
// Reading one IPC request as the transports receive it (the test host's
// "POST /ipc/<cmd>" and the product's ipc: scheme share it): the command is
// percent-decoded, and the body is read as strict JSON whatever its content
// type says. An empty body stands for "{}".
//
// The failure sentences never quote the body: it may hold a passphrase.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::shell {

inline constexpr std::size_t kMaxIpcBodyBytes = 8 * 1024 * 1024;

struct IpcRequest {
  std::string command;
  json::Json body;
};

// "%XX" with two hex digits becomes that byte; "+" stays "+". None for a
// broken escape.
std::optional<std::string> percent_decode(std::string_view text);

// `encoded_command`: the path segment after the IPC prefix, up to any "?".
Result<IpcRequest, std::string> read_ipc_request(std::string_view encoded_command, std::string_view body);

}  // namespace vyr::shell
