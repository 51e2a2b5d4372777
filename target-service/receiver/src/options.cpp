/*
 * Finds an option's value by taking the argument after the first exact match of its name, even if
 * that argument looks like an option.
 */
#include "vyr/receiver/options.hpp"

namespace vyr::receiver {

TargetResult<std::optional<std::string>> find_option(const Arguments& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 == args.size()) return err(TargetError::configuration("VYR command option is missing a value"));
    return std::optional<std::string>(args[i + 1]);
  }
  return std::optional<std::string>();
}

}  // namespace vyr::receiver
