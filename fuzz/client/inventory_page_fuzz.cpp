// One inventory page as the relay answers it: the strict reader refuses or
// reads it, and a page that reads is checked against a commit without a
// fault; a page the check accepts holds 1 to 4,096 identifiers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/client/receive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::client;
  auto value = parse_json_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto page = read_inventory_page(*value);
  if (!page) return 0;
  if (value->size() != 6) std::abort();
  // The commit the page claims to belong to, so the check runs to its end.
  RelayCommit commit;
  commit.inventory_id = page->inventory_id;
  commit.inventory_pages = page->total_pages;
  commit.object_count = page->object_count;
  commit.object_ids_sha256 = page->object_ids_sha256;
  if (check_inventory_page(commit, *page, page->page_index)) {
    if (page->object_ids.empty() || page->object_ids.size() > kInventoryPageIds) std::abort();
  }
  return 0;
}
