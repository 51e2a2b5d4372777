#include "vyr/client/canonical.hpp"

namespace vyr::client {
namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool word_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

template <class Pred>
bool prefixed(std::string_view text, std::string_view prefix, std::size_t min, std::size_t max, Pred pred) {
  if (text.size() < min || text.size() > max || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!pred(c)) return false;
  }
  return true;
}

}  // namespace

bool is_canonical_digest(std::string_view text) { return prefixed(text, "", 64, 64, lower_hex); }
bool is_canonical_commit_id(std::string_view text) { return prefixed(text, "cmt_", 30, 64, word_byte); }
bool is_canonical_device_id(std::string_view text) { return prefixed(text, "dev_", 24, 68, word_byte); }
bool is_canonical_inventory_id(std::string_view text) { return prefixed(text, "inv_", 36, 36, lower_hex); }

}  // namespace vyr::client
