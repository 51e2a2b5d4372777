/*
 * Turns the JSON body of a command into typed values. take_arguments walks the command's specs in
 * order, looks up each key and lets take_one convert it or give a reason; the first failure ends
 * the walk and is wrapped with the key and the command's name. On success values[i] belongs to
 * specs[i], which is what lets command bodies read their arguments by position. Args wipes its
 * texts when it is destroyed, since they can hold passwords and access keys.
 */
#include "vyr/shell/arguments.hpp"

#include <cmath>

#include "vyr/common/secret.hpp"

namespace vyr::shell {
namespace {

const char* expected(ArgKind kind) {
  switch (kind) {
    case ArgKind::text: return "a string";
    case ArgKind::text_or_null: return "a string or null";
    case ArgKind::text_list: return "an array of strings";
    case ArgKind::boolean: return "a boolean";
    case ArgKind::whole_number: return "a whole number from 0 to 18446744073709551615";
  }
  return "a value";
}

std::string invalid_type(const json::Json& found, ArgKind kind) {
  return "invalid type: " + json_kind(found) + ", expected " + expected(kind);
}

// A float that stands for a whole number beyond the 64-bit range reads as an
// out-of-range value; every other float has the wrong type.
std::string number_reason(const json::Json& v) {
  // is_number_integer holds for unsigned numbers too, so the second test narrows this to signed
  // ones; take_one has already accepted a signed zero.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    return "invalid value: negative integer, expected a whole number from 0 to 18446744073709551615";
  }
  const double d = v.get<double>();
  // 1e20 reads as "integer out of range" and -1e20 as "negative integer", while 2.5 and 5.0 fall
  // through to the wrong-type message. The isfinite test is needed because infinity equals its own
  // floor.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) >= 9.2e18) {
    return std::string("invalid value: ") + (d < 0 ? "negative integer" : "integer out of range") +
           ", expected a whole number from 0 to 18446744073709551615";
  }
  return invalid_type(v, ArgKind::whole_number);
}

Result<ArgValue, std::string> take_one(const json::Json* found, ArgKind kind, std::string_view command,
                                       std::string_view key) {
  if (found == nullptr) {
    // A key left out and an explicit null give the same empty optional; for the other kinds a
    // missing key is an error.
    if (kind == ArgKind::text_or_null) return ArgValue(std::optional<std::string>());
    return err("command " + std::string(command) + " missing required key " + std::string(key));
  }
  const json::Json& v = *found;
  switch (kind) {
    case ArgKind::text:
      if (v.is_string()) return ArgValue(v.get<std::string>());
      break;
    case ArgKind::text_or_null:
      if (v.is_null()) return ArgValue(std::optional<std::string>());
      if (v.is_string()) return ArgValue(std::optional<std::string>(v.get<std::string>()));
      break;
    case ArgKind::text_list: {
      if (!v.is_array()) break;
      std::vector<std::string> list;
      list.reserve(v.size());
      for (const auto& element : v) {
        if (!element.is_string()) {
          // These copies never reach an Args, whose destructor would wipe them, so they are wiped
          // here before the list is dropped.
          for (auto& s : list) wipe(s);
          return err("invalid type: " + json_kind(element) + " in the array, expected a string");
        }
        list.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(list));
    }
    case ArgKind::boolean:
      if (v.is_boolean()) return ArgValue(v.get<bool>());
      break;
    case ArgKind::whole_number:
      if (v.is_number_unsigned()) return ArgValue(v.get<std::uint64_t>());
      // "-0" is zero.
      if (v.is_number_integer() && v.get<std::int64_t>() == 0) return ArgValue(std::uint64_t{0});
      if (v.is_number()) return err(number_reason(v));
      break;
  }
  return err(invalid_type(v, kind));
}

}  // namespace

Args::~Args() {
  for (auto& value : values) {
    std::visit(
        [](auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            wipe(v);
          } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
            if (v) wipe(*v);
          } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
            for (auto& s : v) wipe(s);
          }
        },
        value);
  }
}

std::string json_kind(const json::Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_string()) return "string";
  if (v.is_number_unsigned()) return "integer";
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? "negative integer" : "integer";
  if (v.is_number_float()) return "floating-point number";
  if (v.is_array()) return "array";
  return "object";
}

Result<Args, std::string> take_arguments(std::string_view command, const std::vector<ArgSpec>& specs,
                                         const json::Json& body) {
  Args args;
  args.values.reserve(specs.size());
  for (const ArgSpec& spec : specs) {
    const json::Json* found = nullptr;
    std::string reason;
    // Tested inside the loop, so the message can name the first key, and a command without specs
    // accepts a body of whatever type. Keys that no spec names are ignored.
    if (!body.is_object()) {
      reason = "invalid type: " + json_kind(body) + ", expected an object of arguments";
    } else {
      auto it = body.find(spec.key);
      if (it != body.end()) found = &*it;
      auto taken = take_one(found, spec.kind, command, spec.key);
      if (taken) {
        args.values.push_back(std::move(*taken));
        continue;
      }
      reason = std::move(taken.error());
    }
    // A 2.5 for intervalMinutes ends as: invalid type: floating-point number, expected a whole
    // number from 0 to 18446744073709551615. Values taken before the failure are wiped as args
    // goes out of scope.
    return err("invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) + "`: " + reason);
  }
  return args;
}

}  // namespace vyr::shell
