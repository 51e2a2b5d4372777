// Commit files from a repository folder: parse, validate, and a record that
// passes must write back to bytes that read as the same record. The compact
// reading must answer exactly what parsing and validating answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vyr/repository/target_commit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vyr::repository;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto commit = parse_commit(input);
  auto objects = parse_commit_objects(input);
  auto valid = commit ? validate_commit(*commit) : vyr::Result<void, RemoteRepositoryError>(vyr::err(commit.error()));
  if (objects.ok() != valid.ok()) std::abort();
  if (!objects) {
    if (objects.error().kind() != valid.error().kind()) std::abort();
    return 0;
  }
  std::size_t hex = 0;
  for (const std::string& id : commit->object_ids) {
    if (!is_lower_hex64(id)) continue;
    if (hex >= objects->ids.size() || objects->ids[hex].to_text() != id) std::abort();
    ++hex;
  }
  if (hex != objects->ids.size() || objects->other_text != (hex != commit->object_ids.size())) std::abort();
  auto text = serialize_commit(*commit);
  if (!text) std::abort();
  auto again = parse_commit(*text);
  if (!again || !(*again == *commit) || !validate_commit(*again)) std::abort();
  return 0;
}
