#pragma once
// Reading object files as the store, verification and restore need them,
// with the object errors wrapped as repository errors.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "open_object.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/repository_error.hpp"

namespace vyr::repository {
class TargetRepository;
}

namespace vyr::repository::detail {

// The kind byte of a decodable object file; Object when it does not decode.
Result<std::uint8_t, RemoteRepositoryError> decoded_kind(std::string_view file);

// Reads the object file named by `content_id` into `buffer` (reused from call
// to call, so that reading a whole recovery point does not allocate per
// object): MissingObject when it does not exist.
Result<std::string_view, RemoteRepositoryError> read_object_into(
    const TargetRepository& repository, std::string_view content_id, std::vector<char>& buffer);

// Decodes and opens a chunk object file without copying it; Object on any
// failure. The content lies in `scratch` and stays valid until its next use.
Result<std::span<const std::uint8_t>, RemoteRepositoryError> open_chunk_file(
    const RepositoryKeys& keys, std::string_view file, ChunkScratch& scratch);

}  // namespace vyr::repository::detail
