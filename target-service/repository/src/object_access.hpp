#pragma once
// Reading object files as the store, verification and restore need them,
// with the object errors wrapped as repository errors.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/file_lock.hpp"
#include "open_object.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/repository_error.hpp"

namespace vyr::repository {
class TargetRepository;
}

namespace vyr::repository::detail {

// Held shared by every writer of the repository at `root` while it writes;
// the removal of stale temporary files takes it exclusively, and only when
// nobody holds it, so it never removes a file that a writer is still at.
Result<vyr::files::FileLock, RemoteRepositoryError> hold_store_lock(const std::filesystem::path& root);

// The error of reading an object file: MissingObject (carrying the
// identifier) when it does not exist, Object(TooLarge) when it is larger than
// any object file can be, Io otherwise.
RemoteRepositoryError object_read_error(int system_error, std::string_view content_id);

// Reads only the header of the object file named by `content_id` and holds
// it to the decoding rules against the file's size; it must name
// `content_id` (else InvalidIdentifier). The ciphertext is not read.
Result<ObjectHeader, RemoteRepositoryError> read_object_header(const TargetRepository& repository,
                                                               std::string_view content_id);

// Reads the chunk object file named by `id` into the scratch and opens it
// there: read errors as object_read_error; the file must carry `id` in its
// header, the identifier it was read by (else InvalidIdentifier), so an
// authentic object copied over another one is refused before it is opened;
// Object on any other failure. The content stays valid until the scratch's
// next use.
Result<std::span<const std::uint8_t>, RemoteRepositoryError> read_chunk(const TargetRepository& repository,
                                                                        const RepositoryKeys& keys,
                                                                        const ContentId& id, ChunkScratch& scratch);

struct ChunkPairRead {
  Result<std::span<const std::uint8_t>, RemoteRepositoryError> first;
  // Counts only when `first` holds content: a chunk whose file cannot be
  // read is answered here with the first one's error, as nothing after it
  // matters to a reader in order.
  Result<std::span<const std::uint8_t>, RemoteRepositoryError> second;
};

// read_chunk on two chunks, the first into scratch.first and the second into
// scratch.second, each answered as read_chunk would answer it, with their
// identifiers computed together (see open_chunk_pair_in_place).
ChunkPairRead read_chunk_pair(const TargetRepository& repository, const RepositoryKeys& keys,
                              const ContentId& first_id, const ContentId& second_id, ChunkPairScratch& scratch);

// read_chunk on `count` chunks, the k-th named by id_of(k), each answered to
// answer(k, content) as read_chunk would answer it alone, its content valid
// only during its answer. The chunks are read in k's order into the two
// lanes of a ChunkLanes over `scratch`, so their identifiers are hashed two
// at a time whatever their lengths, and the answers come in the order the
// chunks are done, not in k's.
using ChunkAnswer = std::function<void(std::size_t, Result<std::span<const std::uint8_t>, RemoteRepositoryError>)>;
void read_chunks_in_lanes(const TargetRepository& repository, const RepositoryKeys& keys, std::size_t count,
                          const std::function<const ContentId&(std::size_t)>& id_of, ChunkPairScratch& scratch,
                          const ChunkAnswer& answer);

}  // namespace vyr::repository::detail
