#pragma once
// Protected objects: the "VYROBJ01" file format (a 72-byte header, then the
// AES-256-GCM ciphertext with its tag) and the opening of chunk objects.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/content_id.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/object_error.hpp"

namespace vyr::repository {

struct ProtectedObject {
  std::uint8_t kind = 0;  // 1 chunk, 2 manifest or manifest index
  bool compressed = false;
  std::uint64_t plaintext_length = 0;
  ContentId content_id;
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> ciphertext;  // tag included

  // Decodes one whole object file held in memory: InvalidEnvelope for a
  // structural fault, TooLarge for a length over the limits.
  static Result<ProtectedObject, RemoteObjectError> decode(std::span<const std::uint8_t> file);
  static Result<ProtectedObject, RemoteObjectError> decode(std::string_view file);

  // The 72-byte header rebuilt from the fields, as written in the file.
  std::array<std::uint8_t, 72> header() const;
};

// Opens a chunk object: kind 1 and at most 4 MiB of content, authenticated,
// decrypted, decompressed and checked against its content identifier. The
// content belongs to the caller.
Result<std::vector<std::uint8_t>, RemoteObjectError> open_chunk(const RepositoryKeys& keys,
                                                                const ProtectedObject& object);

}  // namespace vyr::repository
