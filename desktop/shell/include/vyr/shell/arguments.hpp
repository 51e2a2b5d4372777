#pragma once
// Taking a command's arguments out of the page's JSON object.
//
// The reasons name the JSON kind that was found, never the value: the
// arguments carry passphrases, S3 secrets and invitations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::shell {

enum class ArgKind { text, text_or_null, text_list, boolean, whole_number };

struct ArgSpec {
  const char* key;
  ArgKind kind;
};

using ArgValue =
    std::variant<std::string, std::optional<std::string>, std::vector<std::string>, bool, std::uint64_t>;

// The taken values, in the row's order. Every text is wiped when they go.
class Args {
 public:
  Args() = default;
  Args(Args&&) = default;
  Args& operator=(Args&&) = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args();

  std::vector<ArgValue> values;

  std::string& text(std::size_t i) { return std::get<std::string>(values.at(i)); }
  std::optional<std::string>& text_or_null(std::size_t i) { return std::get<std::optional<std::string>>(values.at(i)); }
  std::vector<std::string>& text_list(std::size_t i) { return std::get<std::vector<std::string>>(values.at(i)); }
  bool boolean(std::size_t i) const { return std::get<bool>(values.at(i)); }
  std::uint64_t whole_number(std::size_t i) const { return std::get<std::uint64_t>(values.at(i)); }
};

// "null", "boolean", "string", "integer", "negative integer",
// "floating-point number", "array" or "object".
std::string json_kind(const json::Json& value);

// Takes the specs in order from `body`; the first that cannot be taken ends it
// with the shell's text: "invalid args `KEY` for command `NAME`: REASON".
Result<Args, std::string> take_arguments(std::string_view command, const std::vector<ArgSpec>& specs,
                                         const json::Json& body);

}  // namespace vyr::shell
