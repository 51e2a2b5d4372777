#include "json_record.hpp"

#include <algorithm>

#include "vyr/common/text.hpp"

namespace vyr::relay::detail {

Result<StrictObject, std::string> StrictObject::open(const json::Json& value, std::string_view record,
                                                          std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return err(std::string{std::string(record) + " must be a JSON object"});
  for (const auto& member : value.items()) {
    if (std::find(keys.begin(), keys.end(), std::string_view(member.key())) == keys.end()) {
      return err(std::string{std::string(record) + " has an unknown key \"" + member.key() + "\""});
    }
  }
  return StrictObject(value, record);
}

const json::Json* StrictObject::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

std::string StrictObject::fault(std::string_view key, std::string_view what) const {
  return std::string{std::string(record_) + " key \"" + std::string(key) + "\" " + std::string(what)};
}

Result<std::string, std::string> StrictObject::text(std::string_view key) const {
  const json::Json* v = find(key);
  if (!v) return err(fault(key, "is missing"));
  if (!v->is_string()) return err(fault(key, "must be a string"));
  return v->get<std::string>();
}

Result<bool, std::string> StrictObject::boolean(std::string_view key) const {
  const json::Json* v = find(key);
  if (!v) return err(fault(key, "is missing"));
  if (!v->is_boolean()) return err(fault(key, "must be a boolean"));
  return v->get<bool>();
}

Result<const json::Json*, std::string> StrictObject::object(std::string_view key) const {
  const json::Json* v = find(key);
  if (!v) return err(fault(key, "is missing"));
  if (!v->is_object()) return err(fault(key, "must be an object"));
  return v;
}

Result<const json::Json*, std::string> StrictObject::array(std::string_view key) const {
  const json::Json* v = find(key);
  if (!v) return err(fault(key, "is missing"));
  if (!v->is_array()) return err(fault(key, "must be an array"));
  return v;
}

Result<std::optional<std::string>, std::string> StrictObject::optional_text(std::string_view key) const {
  const json::Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(fault(key, "must be a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<const json::Json*, std::string> StrictObject::optional_object(std::string_view key) const {
  const json::Json* v = find(key);
  if (!v || v->is_null()) return static_cast<const json::Json*>(nullptr);
  if (!v->is_object()) return err(fault(key, "must be an object or null"));
  return v;
}

Result<std::vector<std::string>, std::string> StrictObject::text_list(std::string_view key,
                                                                            bool may_be_missing) const {
  const json::Json* v = find(key);
  if (!v) {
    if (may_be_missing) return std::vector<std::string>();
    return err(fault(key, "is missing"));
  }
  if (!v->is_array()) return err(fault(key, "must be an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return err(fault(key, "must hold only strings"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool all_texts_utf8(const json::Json& value) {
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!all_texts_utf8(item)) return false;
    }
  } else if (value.is_object()) {
    for (const auto& member : value.items()) {
      if (!text::is_valid_utf8(member.key()) || !all_texts_utf8(member.value())) return false;
    }
  }
  return true;
}

}  // namespace vyr::relay::detail
