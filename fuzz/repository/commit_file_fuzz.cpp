// Commit files from a repository folder: parse, validate, and a record that
// passes must write back to bytes that read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/repository/target_commit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::repository;
  auto commit = parse_commit(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!commit) return 0;
  if (!validate_commit(*commit)) return 0;
  auto text = serialize_commit(*commit);
  if (!text) std::abort();
  auto again = parse_commit(*text);
  if (!again || !(*again == *commit) || !validate_commit(*again)) std::abort();
  return 0;
}
