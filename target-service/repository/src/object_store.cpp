// The content-addressed object files: authenticated before they are stored,
// never replaced once an authentic one is stored.

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <variant>

#include "object_access.hpp"
#include "store_io.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/work_progress.hpp"
#include "vyr/repository/manifest_root.hpp"
#include "vyr/repository/protected_object.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace detail {

RemoteRepositoryError object_read_error(int system_error, std::string_view content_id) {
  if (system_error == ENOENT) return RemoteRepositoryError::missing_object(std::string(content_id));
  if (system_error == EFBIG) return RemoteRepositoryError::object(RemoteObjectError::too_large());
  return RemoteRepositoryError::io_errno(system_error);
}

Result<ObjectHeader, RemoteRepositoryError> read_object_header(const TargetRepository& repository,
                                                               std::string_view content_id) {
  auto path = repository.object_path(content_id);
  if (!path) return err(std::move(path).error());
  std::array<std::uint8_t, constants::kObjectHeaderSize> head{};
  auto read = read_file_head(*path, kMaxObjectFileBytes, head);
  if (!read) return err(object_read_error(read.error(), content_id));
  auto header = ObjectHeader::decode(std::span(head).first(read->head_length), read->file_size);
  if (!header) return err(RemoteRepositoryError::object(header.error()));
  if (header->content_id.to_text() != content_id) return err(RemoteRepositoryError::invalid_identifier());
  return *header;
}

namespace {

// Reads the chunk object file named by `id` into the scratch and decodes its
// header; answers where its ciphertext lies in the scratch's memory.
Result<ChunkInPlace, RemoteRepositoryError> read_chunk_file(const TargetRepository& repository, const ContentId& id,
                                                            ChunkScratch& scratch, ObjectView& object) {
  const std::string content_id = id.to_text();
  ObjectBuffer& file = scratch.file();
  // objects/<first two digits>/<identifier>.vyrobj, as object_path names it,
  // opened below the objects folder where that one could be opened.
  Result<std::size_t, int> length = err(0);
  if (const int objects = scratch.objects().get(repository.root()); objects >= 0) {
    char relative[2 + 1 + 64 + 7 + 1];
    std::memcpy(relative, content_id.data(), 2);
    relative[2] = '/';
    std::memcpy(relative + 3, content_id.data(), 64);
    std::memcpy(relative + 67, ".vyrobj", 8);
    length = read_file_into_at(objects, relative, kMaxObjectFileBytes, file);
  } else {
    auto path = repository.object_path(content_id);
    if (!path) return err(std::move(path).error());
    length = read_file_into(*path, kMaxObjectFileBytes, file);
  }
  if (!length) return err(object_read_error(length.error(), content_id));
  auto decoded = ObjectView::decode(std::span<const std::uint8_t>(file.data(), *length));
  if (!decoded) return err(RemoteRepositoryError::object(decoded.error()));
  if (decoded->content_id != id) return err(RemoteRepositoryError::invalid_identifier());
  object = *decoded;
  return ChunkInPlace{object,
                      std::span<std::uint8_t>(file.data() + constants::kObjectHeaderSize, object.ciphertext.size()),
                      scratch};
}

Result<std::span<const std::uint8_t>, RemoteRepositoryError> as_repository_result(
    Result<std::span<const std::uint8_t>, RemoteObjectError> content) {
  if (!content) return err(RemoteRepositoryError::object(content.error()));
  return *content;
}

}  // namespace

Result<std::span<const std::uint8_t>, RemoteRepositoryError> read_chunk(const TargetRepository& repository,
                                                                        const RepositoryKeys& keys,
                                                                        const ContentId& id, ChunkScratch& scratch) {
  ObjectView object;
  auto chunk = read_chunk_file(repository, id, scratch, object);
  if (!chunk) return err(std::move(chunk).error());
  return as_repository_result(open_chunk_in_place(keys, object, chunk->ciphertext, scratch));
}

ChunkPairRead read_chunk_pair(const TargetRepository& repository, const RepositoryKeys& keys,
                              const ContentId& first_id, const ContentId& second_id, ChunkPairScratch& scratch) {
  ObjectView first_object;
  auto first = read_chunk_file(repository, first_id, scratch.first, first_object);
  if (!first) {
    auto error = std::move(first).error();
    return {err(error), err(error)};
  }
  ObjectView second_object;
  auto second = read_chunk_file(repository, second_id, scratch.second, second_object);
  if (!second) {
    return {as_repository_result(open_chunk_in_place(keys, first_object, first->ciphertext, scratch.first)),
            err(std::move(second).error())};
  }
  auto opened = open_chunk_pair_in_place(keys, *first, *second);
  return {as_repository_result(std::move(opened.first)), as_repository_result(std::move(opened.second))};
}

void read_chunks_in_lanes(const TargetRepository& repository, const RepositoryKeys& keys, std::size_t count,
                          const std::function<const ContentId&(std::size_t)>& id_of, ChunkPairScratch& scratch,
                          const ChunkAnswer& answer) {
  ChunkLanes lanes(keys, scratch);
  std::size_t next = 0;
  std::size_t held[2] = {};
  // Gives a free lane the next chunk that opens as far as its identifier;
  // those that fail before are answered on the way.
  auto fill = [&](int lane) {
    while (next < count) {
      const std::size_t k = next++;
      ObjectView object;
      auto file = read_chunk_file(repository, id_of(k), lanes.scratch(lane), object);
      if (!file) {
        answer(k, err(std::move(file).error()));
        continue;
      }
      if (auto started = lanes.start(lane, object, file->ciphertext); !started) {
        answer(k, err(RemoteRepositoryError::object(started.error())));
        continue;
      }
      held[lane] = k;
      return;
    }
  };
  fill(0);
  fill(1);
  for (;;) {
    auto [lane, content] = lanes.finish_one();
    if (lane < 0) break;
    answer(held[lane], as_repository_result(std::move(content)));
    fill(lane);
  }
}

}  // namespace detail

StoreScratch::StoreScratch() : chunk_(std::make_unique<detail::ChunkScratch>()) {}
StoreScratch::~StoreScratch() = default;

Result<void, RemoteRepositoryError> authenticate_encoded_object(const RepositoryKeys& keys,
                                                                std::uint8_t expected_kind,
                                                                std::string_view content_id,
                                                                std::string_view bytes) {
  StoreScratch scratch;
  return authenticate_encoded_object(keys, expected_kind, content_id, bytes, scratch);
}

Result<void, RemoteRepositoryError> authenticate_encoded_object(const RepositoryKeys& keys,
                                                                std::uint8_t expected_kind,
                                                                std::string_view content_id,
                                                                std::string_view bytes, StoreScratch& scratch) {
  if (!is_lower_hex64(content_id)) return err(RemoteRepositoryError::invalid_identifier());
  auto object = detail::ObjectView::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!object) return err(RemoteRepositoryError::object(object.error()));
  if (object->content_id.to_text() != content_id || object->kind != expected_kind) {
    return err(RemoteRepositoryError::invalid_identifier());
  }
  if (object->kind == 1) {
    // Decrypted in a copy, in memory kept from one object to the next: the
    // offered bytes are what is stored. Only their authenticity was asked,
    // so every byte opened is wiped at once.
    detail::ChunkScratch& chunk = scratch.chunk();
    detail::ObjectBuffer& buffer = chunk.file();
    const std::size_t length = object->ciphertext.size();
    buffer.grow(length);
    std::memcpy(buffer.data(), object->ciphertext.data(), length);
    auto content = detail::open_chunk_in_place(keys, *object, buffer.first(length), chunk);
    if (!content) return err(RemoteRepositoryError::object(content.error()));
    vyr::wipe(std::span<std::uint8_t>(const_cast<std::uint8_t*>(content->data()), content->size()));
    vyr::wipe(buffer.first(length));
    return {};
  }
  // open_manifest_root wipes its decrypted bytes; the parsed record holds
  // only names and identifiers.
  auto root_object = ProtectedObject::decode(bytes);
  if (!root_object) return err(RemoteRepositoryError::object(root_object.error()));
  auto root = open_manifest_root(keys, *root_object);
  if (!root) return err(RemoteRepositoryError::object(root.error()));
  return {};
}

Result<void, RemoteRepositoryError> TargetRepository::store_authenticated_encoded_object(
    const RepositoryKeys& keys, std::uint8_t expected_kind, std::string_view content_id,
    std::string_view expected_sha256, std::string_view bytes) const {
  StoreScratch scratch;
  return store_authenticated_encoded_object(keys, expected_kind, content_id, expected_sha256, bytes, scratch);
}

Result<void, RemoteRepositoryError> TargetRepository::store_authenticated_encoded_object(
    const RepositoryKeys& keys, std::uint8_t expected_kind, std::string_view content_id,
    std::string_view expected_sha256, std::string_view bytes, StoreScratch& scratch) const {
  if (!is_lower_hex64(expected_sha256)) return err(RemoteRepositoryError::invalid_identifier());
  if (sha256_hex(bytes) != expected_sha256) return err(RemoteRepositoryError::digest_mismatch());
  auto authentic = authenticate_encoded_object(keys, expected_kind, content_id, bytes, scratch);
  if (!authentic) return err(std::move(authentic).error());
  auto path = object_path(content_id);
  if (!path) return err(std::move(path).error());

  // First authentic writer wins: an authentic stored file stays, whatever was
  // offered. A stored file that does not authenticate (damaged on disk, or
  // larger than any object) is replaced by these authentic bytes, so that a
  // damaged object can be repaired by receiving it again.
  auto stored = detail::read_file(*path, detail::kMaxObjectFileBytes);
  if (stored) {
    if (authenticate_encoded_object(keys, expected_kind, content_id, *stored, scratch)) return {};
  } else if (stored.error() != ENOENT && stored.error() != EFBIG) {
    return err(RemoteRepositoryError::io_errno(stored.error()));
  }

  const fs::path parent = path->parent_path();
  if (parent.empty()) return err(RemoteRepositoryError::unsafe_restore_path());
  auto writing = detail::hold_store_lock(root_);
  if (!writing) return err(std::move(writing).error());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(RemoteRepositoryError::io(ec.message()));
  auto priv = set_private_directory(parent);
  if (!priv) return err(std::move(priv).error());
  auto written = write_atomic(*path, bytes);
  if (written) work_progress::advance();
  return written;
}

}  // namespace vyr::repository
