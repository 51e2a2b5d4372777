#pragma once
// Strict JSON reading and the three writer forms.
//
// The reader refuses what nlohmann's default parser lets through: a byte-order
// mark, a key repeated in one object, anything but whitespace after the value,
// and text that is not valid UTF-8. Numbers keep their kind: non-negative
// integers that fit 64 bits are number_unsigned (exact), negative integers
// number_integer ("-0" too), everything else (fraction, exponent, out of
// range) number_float. A number too large for a double and nesting deeper
// than 512 levels are refused too (the first would be written back as null,
// the second would exhaust the stack in the writers).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyr/common/result.hpp"

namespace vyr::json {

using Json = nlohmann::ordered_json;  // keys kept in insertion order
using SortedJson = nlohmann::json;    // keys in ascending byte order

struct ParseError {
  // English description naming the fault, ending "at line L column C"
  // (for a repeated key: where the key starts; columns count characters).
  std::string message;
};

Result<Json, ParseError> parse_strict(std::string_view text);

// parse_strict for a long list: when the root is an object, each item of
// the array under its member `member` goes to `item` as soon as it is read
// and is not kept, so the whole tree never stands at once; the tree
// answered holds that member as an empty array. Items may have been handed
// over before a refusal further on, which then is the answer all the same.
// With `member` empty the root itself, when it is an array, is the list
// streamed, and the tree answered is an empty array.
Result<Json, ParseError> parse_strict_streaming(std::string_view text, std::string_view member,
                                                const std::function<void(Json&)>& item);
// The same, read twice: the first reading only counts the items and, when
// the text is sound, gives their number to `count`, so that the caller
// sizes its list once rather than let it stand at up to twice its size
// while it grows; the second hands each item to `item`.
Result<Json, ParseError> parse_strict_streaming(std::string_view text, std::string_view member,
                                                const std::function<void(std::size_t)>& count,
                                                const std::function<void(Json&)>& item);

// One item of a list read by parse_strict_outer: its tree, in which a
// repeated key keeps its first value, and the item's own keys that are
// repeated or hold a repeated key somewhere below (one empty name for a
// repeat inside an item that is no object).
struct LooseItem {
  Json value;
  std::vector<std::string> repeated;
};

// parse_strict_streaming for a list whose items are judged one by one: the
// text is strict throughout (syntax, UTF-8, what follows the value, every
// key outside the items), but an item's repeated key is no refusal of the
// whole; the item comes to `item` with the keys it concerns, for the
// caller to judge that item alone.
Result<Json, ParseError> parse_strict_outer(std::string_view text, std::string_view member,
                                            const std::function<void(LooseItem&)>& item);

// Indented by two spaces, ": " after keys, "[]"/"{}" for empty containers,
// non-ASCII unescaped, no trailing line break.
std::string to_file_form(const Json& value);
// Same keys and order, no whitespace.
std::string to_compact(const Json& value);
// The value form: an object whose keys sort in ascending byte order.
SortedJson to_value_form(const Json& value);
// The two writer forms for a value-form document.
std::string to_file_form(const SortedJson& value);
std::string to_compact(const SortedJson& value);

// No writer throws: bytes of a text that are not valid UTF-8 are written as
// U+FFFD, one per maximal subpart.

// The file form of a value-form document, or none when a text in it is not
// valid UTF-8: for documents that must not carry a replaced character in
// place of what the data held.
std::optional<std::string> exact_file_form(const SortedJson& value);

// Writers of a record's members: an optional as its value or null, a list as
// an array; `write` turns a record into its tree.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
template <class T, class Write>
Json nullable(const std::optional<T>& value, Write&& write) {
  return value ? Json(write(*value)) : Json(nullptr);
}
template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item);
  return out;
}
template <class T, class Write>
Json array_of(const std::vector<T>& items, Write&& write) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(items.size());
  for (const T& item : items) out.push_back(write(item));
  return out;
}

// True when the value is a whole, non-negative number that fits `max`.
bool is_unsigned(const Json& v, std::uint64_t max = UINT64_MAX);

// Overwrites every text of a tree (keys stay), for a tree that held secrets.
void wipe_texts(Json& value);

}  // namespace vyr::json
