#pragma once
// Helpers for the records' JSON forms. Records are read with the common
// strict record reader (json::Record and json::take), in its default wording.
#include <string_view>
#include <utility>

#include "vyr/common/json.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/result.hpp"

namespace vyr::relay::detail {

// True when every string in `value` (keys included) is valid UTF-8, so that
// writing it cannot fail.
bool all_texts_utf8(const json::Json& value);

// Parses `text` strictly and hands the value to `read`.
template <class Read>
auto read_text(std::string_view text, Read&& read) -> decltype(read(std::declval<const json::Json&>())) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return err(std::move(parsed).error().message);
  return read(*parsed);
}

}  // namespace vyr::relay::detail
