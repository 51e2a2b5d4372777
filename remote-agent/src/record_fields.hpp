#pragma once
// Chains the member reads of a StrictObject: each successful read moves into
// its field, and the first failure is kept for the diagnostic.
#include <string>
#include <utility>

#include "json_record.hpp"

namespace vyr::relay::detail {

template <class T, class U>
bool take(Result<T, std::string>&& result, U& out, std::string& fault) {
  if (!result) {
    fault = std::move(result).error();
    return false;
  }
  out = std::move(result).value();
  return true;
}

}  // namespace vyr::relay::detail
