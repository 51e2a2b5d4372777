/*
 * Turns an encoded command name and a raw body into an IpcRequest, or into a sentence saying what
 * was wrong.
 */
#include "vyr/shell/ipc_request.hpp"

#include <cstdint>
#include <span>

#include "vyr/common/hex.hpp"

namespace vyr::shell {
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    std::uint8_t byte = 0;
    // Two characters must follow the percent sign: in "a%4" only 2 characters remain from it, so
    // decoding fails.
    if (text.size() - i < 3 || !hex::decode_into(text.substr(i + 1, 2), std::span<std::uint8_t>(&byte, 1))) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

Result<IpcRequest, std::string> read_ipc_request(std::string_view encoded_command, std::string_view body) {
  // The query is cut before decoding, so an encoded "%3F" stays part of the name.
  auto command = percent_decode(encoded_command.substr(0, encoded_command.find('?')));
  if (!command || command->empty()) return err("The command name is not valid.");
  // Checked before parsing, so an oversized body costs no parse.
  if (body.size() > kMaxIpcBodyBytes) return err("The command arguments are too large.");
  IpcRequest request{std::move(*command), json::Json::object()};
  // A blank body means no arguments and keeps the empty object.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return request;
  auto parsed = json::parse_strict(body);
  if (!parsed) return err("The command arguments are not valid JSON.");
  request.body = std::move(*parsed);
  return request;
}

}  // namespace vyr::shell
