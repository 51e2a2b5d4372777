#pragma once
// The receiver's option grammar: every option is sought on its own among
// the arguments after the command word; the first argument equal to its
// name counts, and its value is the next argument, whatever that is.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::receiver {

using state::TargetError;
template <class T>
using TargetResult = Result<T, TargetError>;

// Raw operating-system strings, as the program received them.
using Arguments = std::vector<std::string>;

// None when absent; "VYR command option is missing a value" when the name
// is the last argument.
TargetResult<std::optional<std::string>> find_option(const Arguments& args, std::string_view name);

}  // namespace vyr::receiver
