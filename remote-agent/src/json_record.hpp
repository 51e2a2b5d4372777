#pragma once
// Helpers for the records' JSON forms.
//
// Strict reading of one JSON object into a record: only the listed keys, each
// of its declared type. Keys given twice never reach here: the strict parser
// refuses them, and a parsed value holds each key once.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::relay::detail {

class StrictObject {
 public:
  // Fails when `value` is not an object or holds a key outside `keys`.
  static Result<StrictObject, std::string> open(const json::Json& value, std::string_view record,
                                                     std::initializer_list<std::string_view> keys);

  // The member, or nullptr when the key is missing.
  const json::Json* find(std::string_view key) const;

  // A required member of its type.
  Result<std::string, std::string> text(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;
  Result<const json::Json*, std::string> object(std::string_view key) const;
  Result<const json::Json*, std::string> array(std::string_view key) const;
  // Missing or null both give nothing.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<const json::Json*, std::string> optional_object(std::string_view key) const;
  // An array of strings; a missing key gives an empty list only when
  // `may_be_missing`. Null is never a list.
  Result<std::vector<std::string>, std::string> text_list(std::string_view key, bool may_be_missing) const;

  std::string fault(std::string_view key, std::string_view what) const;

 private:
  StrictObject(const json::Json& value, std::string_view record) : value_(&value), record_(record) {}
  const json::Json* value_;
  std::string_view record_;
};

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
