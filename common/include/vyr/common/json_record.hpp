#pragma once
// The one way a JSON record is read: open the object against the keys it may
// hold, read each member as its kind, and chain the reads with take() so the
// first fault is the one reported. Nothing here throws.
//
// A family of records words its faults its own way (RecordWords); readers
// that report one fixed error for any fault use the default wording and
// drop the sentence.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::json {

struct RecordWords {
  std::string (*not_an_object)(std::string_view record);
  // Null: keys outside the record's list are skipped, not refused.
  std::string (*unknown_key)(std::string_view record, std::string_view key);
  std::string (*missing)(std::string_view record, std::string_view key);
  std::string (*fault)(std::string_view record, std::string_view key, std::string_view what);
  // What a member must be, as the `what` of fault(). An empty `not_null`
  // reads a null like any other value of the wrong kind.
  std::string_view not_null;
  std::string_view text, text_or_null, boolean, object, object_or_null, array, text_list, text_list_item;
  // Followed by the largest value allowed.
  std::string_view whole_number_up_to;
};

// "<record> must be a JSON object", "<record> has an unknown key "k"",
// "<record> key "k" is missing", "<record> key "k" must be a string", ...
extern const RecordWords kRecordWords;

class Record {
 public:
  // Fails when `value` is not an object or (unless the wording skips them)
  // holds a key outside `keys`.
  static Result<Record, std::string> open(const Json& value, std::string record,
                                          std::initializer_list<std::string_view> keys,
                                          const RecordWords& words = kRecordWords);

  // The member as it is, or nullptr when the key is missing.
  const Json* find(std::string_view key) const;
  // A member that must be there (and, where the wording says so, not null).
  Result<const Json*, std::string> member(std::string_view key) const;
  // The same for a member that may be left out: nullptr when it is.
  Result<const Json*, std::string> optional_member(std::string_view key) const;
  // nullptr when the member is missing or null.
  const Json* non_null(std::string_view key) const;

  // A required member of its kind.
  Result<std::string, std::string> text(std::string_view key) const;
  Result<bool, std::string> boolean(std::string_view key) const;
  Result<const Json*, std::string> object(std::string_view key) const;
  Result<const Json*, std::string> array(std::string_view key) const;
  Result<std::uint64_t, std::string> whole_number(std::string_view key, std::uint64_t max) const;
  // `value` (the member `key`) as text.
  Result<std::string, std::string> text_of(std::string_view key, const Json& value) const;
  // Missing or null both give nothing.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  Result<const Json*, std::string> optional_object(std::string_view key) const;
  // An array of strings; a missing key gives an empty list only when
  // `may_be_missing`.
  Result<std::vector<std::string>, std::string> text_list(std::string_view key, bool may_be_missing) const;

  // The record's sentence for a fault of member `key`.
  std::string fault(std::string_view key, std::string_view what) const;
  const std::string& name() const { return record_; }

 private:
  Record(const Json& value, std::string record, const RecordWords& words)
      : value_(&value), record_(std::move(record)), words_(&words) {}
  const Json* value_;
  std::string record_;
  const RecordWords* words_;
};

// Moves a successful read into its field; on failure keeps the fault and
// answers false, so that `take(a) && take(b) && ...` stops at the first.
template <class T, class U>
bool take(Result<T, std::string>&& result, U& out, std::string& fault) {
  if (!result) {
    fault = std::move(result).error();
    return false;
  }
  out = std::move(result).value();
  return true;
}

// Opens `value` as the record `name` and fills a T from it: `fill(record,
// out, fault)` chains take() calls and answers whether they all held.
template <class T, class Fill>
Result<T, std::string> read_record(const Json& value, std::string name, std::initializer_list<std::string_view> keys,
                                   const RecordWords& words, Fill&& fill) {
  auto record = Record::open(value, std::move(name), keys, words);
  if (!record) return err(std::move(record).error());
  T out{};
  std::string fault;
  if (!fill(*record, out, fault)) return err(std::move(fault));
  return out;
}

// The same in the default wording.
template <class T, class Fill>
Result<T, std::string> read_record(const Json& value, std::string name, std::initializer_list<std::string_view> keys,
                                   Fill&& fill) {
  return read_record<T>(value, std::move(name), keys, kRecordWords, std::forward<Fill>(fill));
}

}  // namespace vyr::json
