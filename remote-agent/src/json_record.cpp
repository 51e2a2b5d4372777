#include "json_record.hpp"

#include "vyr/common/text.hpp"

namespace vyr::relay::detail {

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
