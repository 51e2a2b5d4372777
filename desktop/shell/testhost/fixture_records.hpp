#pragma once
// Scripted remote answers pass through the desktop's own record types: each
// record the page reads is read into its type and written by that type's
// writer, so a fixture carries exactly the keys, order and null forms of the
// real answers, and a fixture that no longer fits a type is refused.
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::testhost {

// The answer `ok` of `command` as the writers put it; commands whose
// answers have no record type (a path, a count) pass unchanged.
Result<json::Json, std::string> through_writers(std::string_view command, const json::Json& ok);

}  // namespace vyr::testhost
