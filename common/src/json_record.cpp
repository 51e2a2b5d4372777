#include "vyr/common/json_record.hpp"

#include <algorithm>

namespace vyr::json {
namespace {

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

const RecordWords kRecordWords{
    [](std::string_view record) { return std::string(record) + " must be a JSON object"; },
    [](std::string_view record, std::string_view key) {
      return std::string(record) + " has an unknown key " + quoted(key);
    },
    [](std::string_view record, std::string_view key) { return std::string(record) + " key " + quoted(key) + " is missing"; },
    [](std::string_view record, std::string_view key, std::string_view what) {
      return std::string(record) + " key " + quoted(key) + " " + std::string(what);
    },
    "",
    "must be a string",
    "must be a string or null",
    "must be a boolean",
    "must be an object",
    "must be an object or null",
    "must be an array",
    "must be an array of strings",
    "must hold only strings",
    "must be a whole number from 0 to ",
};

Result<Record, std::string> Record::open(const Json& value, std::string record,
                                         std::initializer_list<std::string_view> keys, const RecordWords& words) {
  if (!value.is_object()) return err(words.not_an_object(record));
  if (words.unknown_key != nullptr) {
    for (const auto& member : value.items()) {
      if (std::find(keys.begin(), keys.end(), std::string_view(member.key())) == keys.end()) {
        return err(words.unknown_key(record, member.key()));
      }
    }
  }
  return Record(value, std::move(record), words);
}

const Json* Record::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

std::string Record::fault(std::string_view key, std::string_view what) const {
  return words_->fault(record_, key, what);
}

Result<const Json*, std::string> Record::optional_member(std::string_view key) const {
  const Json* v = find(key);
  if (v && v->is_null() && !words_->not_null.empty()) return err(fault(key, words_->not_null));
  return v;
}

Result<const Json*, std::string> Record::member(std::string_view key) const {
  auto v = optional_member(key);
  if (v && *v == nullptr) return err(words_->missing(record_, key));
  return v;
}

const Json* Record::non_null(std::string_view key) const {
  const Json* v = find(key);
  return v && !v->is_null() ? v : nullptr;
}

Result<std::string, std::string> Record::text_of(std::string_view key, const Json& value) const {
  if (!value.is_string()) return err(fault(key, words_->text));
  return value.get<std::string>();
}

Result<std::string, std::string> Record::text(std::string_view key) const {
  auto v = member(key);
  if (!v) return err(std::move(v).error());
  return text_of(key, **v);
}

Result<bool, std::string> Record::boolean(std::string_view key) const {
  auto v = member(key);
  if (!v) return err(std::move(v).error());
  if (!(*v)->is_boolean()) return err(fault(key, words_->boolean));
  return (*v)->get<bool>();
}

Result<const Json*, std::string> Record::object(std::string_view key) const {
  auto v = member(key);
  if (v && !(*v)->is_object()) return err(fault(key, words_->object));
  return v;
}

Result<const Json*, std::string> Record::array(std::string_view key) const {
  auto v = member(key);
  if (v && !(*v)->is_array()) return err(fault(key, words_->array));
  return v;
}

Result<std::uint64_t, std::string> Record::whole_number(std::string_view key, std::uint64_t max) const {
  auto v = member(key);
  if (!v) return err(std::move(v).error());
  if (!is_unsigned(**v, max)) {
    return err(fault(key, std::string(words_->whole_number_up_to) + std::to_string(max)));
  }
  return (*v)->get<std::uint64_t>();
}

Result<std::optional<std::string>, std::string> Record::optional_text(std::string_view key) const {
  const Json* v = non_null(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return err(fault(key, words_->text_or_null));
  return std::optional<std::string>(v->get<std::string>());
}

Result<const Json*, std::string> Record::optional_object(std::string_view key) const {
  const Json* v = non_null(key);
  if (v && !v->is_object()) return err(fault(key, words_->object_or_null));
  return v;
}

Result<std::vector<std::string>, std::string> Record::text_list(std::string_view key, bool may_be_missing) const {
  auto v = may_be_missing ? optional_member(key) : member(key);
  if (!v) return err(std::move(v).error());
  if (*v == nullptr) return std::vector<std::string>();
  const Json& list = **v;
  if (!list.is_array()) return err(fault(key, words_->text_list));
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) return err(fault(key, words_->text_list_item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace vyr::json
