// IPC request reader: the first line is the encoded command, the rest the
// body. Never crashes; an accepted request's arguments are taken for every
// command of the table, and a refusal names the key and the command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/shell/arguments.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/shell/ipc_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string_view command = input.substr(0, cut);
  const std::string_view body = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto request = vyr::shell::read_ipc_request(command, body);
  if (!request) return 0;
  if (request->command.empty()) std::abort();
  for (const auto& row : vyr::shell::command_table()) {
    auto args = vyr::shell::take_arguments(row.name, row.args, request->body);
    if (args) {
      if (args->values.size() != row.args.size()) std::abort();
    } else if (args.error().rfind("invalid args `", 0) != 0 ||
               args.error().find("for command `" + row.name + "`: ") == std::string::npos) {
      std::abort();
    }
  }
  vyr::json::wipe_texts(request->body);
  return 0;
}
