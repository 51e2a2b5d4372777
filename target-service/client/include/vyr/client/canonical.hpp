#pragma once
// Identifiers that the receive cycle accepts only in their one canonical
// spelling; each predicate tests the whole text, prefix included.
#include <string_view>

namespace vyr::client {

// Exactly 64 lowercase hexadecimal digits.
bool is_canonical_digest(std::string_view text);
// "cmt_" then ASCII letters, digits, "_" or "-"; 30 to 64 bytes in all.
bool is_canonical_commit_id(std::string_view text);
// "dev_" then ASCII letters, digits, "_" or "-"; 24 to 68 bytes in all.
bool is_canonical_device_id(std::string_view text);
// "inv_" then 32 lowercase hexadecimal digits.
bool is_canonical_inventory_id(std::string_view text);

}  // namespace vyr::client
