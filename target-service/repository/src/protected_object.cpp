#include "vyr/repository/protected_object.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto.hpp"
#include "open_object.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {
namespace {

namespace c = constants;

std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void write_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::array<std::uint8_t, 72> build_header(std::uint8_t kind, bool compressed, std::uint64_t plaintext_length,
                                          const ContentId& content_id, const std::array<std::uint8_t, 12>& nonce,
                                          std::uint64_t ciphertext_length) {
  std::array<std::uint8_t, 72> h{};
  std::copy(c::kObjectMagic.begin(), c::kObjectMagic.end(), h.begin());
  h[c::kOffsetVersion] = c::kObjectFormatVersion;
  h[c::kOffsetKind] = kind;
  h[c::kOffsetCompression] = compressed ? 1 : 0;
  h[c::kOffsetReserved] = 0;
  write_be64(h.data() + c::kOffsetPlaintextLength, plaintext_length);
  std::copy(content_id.bytes.begin(), content_id.bytes.end(), h.begin() + c::kOffsetContentId);
  std::copy(nonce.begin(), nonce.end(), h.begin() + c::kOffsetNonce);
  write_be64(h.data() + c::kOffsetCiphertextLength, ciphertext_length);
  return h;
}

// The first `size` bytes of `buffer`, grown when too small and never shrunk.
// Growing wipes and frees the old memory first, so no copy of its bytes is
// left behind.
std::span<std::uint8_t> room(std::vector<std::uint8_t>& buffer, std::size_t size) {
  if (buffer.size() < size) {
    vyr::wipe(buffer);
    buffer.resize(size);
  }
  return {buffer.data(), size};
}

// The body of open_object and open_chunk_into. The decrypted payload of a
// compressed (or misstated) object goes into `payload_buffer` and is wiped
// before this returns. `content_of(n)` gives the n bytes that receive the
// content; it is asked only for an authentic compressed payload or for an
// uncompressed object, whose length the ciphertext's own size bounds. A
// content that fails is wiped. `dctx` may be null: a context is then made for
// this object alone.
template <class ContentOf>
Result<std::span<std::uint8_t>, RemoteObjectError> open_into(const RepositoryKeys& keys,
                                                             const detail::ObjectView& object,
                                                             std::vector<std::uint8_t>& payload_buffer,
                                                             ZSTD_DCtx* dctx, ContentOf&& content_of) {
  // Objects built in memory are held to the same limits as decoded ones.
  if (object.plaintext_length > c::kMaxPlaintextLength || object.ciphertext.size() > c::kMaxCiphertextLength) {
    return err(RemoteObjectError::too_large());
  }
  if (object.ciphertext.size() < c::kTagSize) return err(RemoteObjectError::invalid_envelope());

  const std::array<std::uint8_t, 72> aad = build_header(object.kind, object.compressed, object.plaintext_length,
                                                        object.content_id, object.nonce, object.ciphertext.size());
  const Key& key = object.kind == c::kKindChunk ? keys.chunk_key() : keys.manifest_key();
  const std::size_t payload_length = object.ciphertext.size() - c::kTagSize;

  if (!object.compressed && payload_length == object.plaintext_length) {
    // The payload is the content: decrypt straight into it. The decryption
    // wipes its output when it fails.
    const std::span<std::uint8_t> content = content_of(payload_length);
    if (crypto::aes256_gcm_open(key, object.nonce, aad, object.ciphertext, content) != crypto::OpenStatus::Ok) {
      return err(RemoteObjectError::authentication());
    }
    return content;
  }

  const std::span<std::uint8_t> payload = room(payload_buffer, payload_length);
  if (crypto::aes256_gcm_open(key, object.nonce, aad, object.ciphertext, payload) != crypto::OpenStatus::Ok) {
    vyr::wipe(payload);
    return err(RemoteObjectError::authentication());
  }
  if (!object.compressed) {
    // Authentic, but its length is not the one the header states.
    vyr::wipe(payload);
    return err(RemoteObjectError::invalid_envelope());
  }

  // The frame may announce its size: refuse one over the limit before
  // anything is decoded. Frames without the size, or several frames, are
  // bounded by the output buffer instead.
  const unsigned long long announced = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR ||
      (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced > object.plaintext_length)) {
    vyr::wipe(payload);
    return err(RemoteObjectError::compression());
  }
  const std::span<std::uint8_t> content = content_of(static_cast<std::size_t>(object.plaintext_length));
  std::uint8_t empty_target = 0;
  std::uint8_t* target = content.empty() ? &empty_target : content.data();
  // The output is limited to the stated length, whatever room lies beyond.
  const std::size_t produced =
      dctx != nullptr ? ZSTD_decompressDCtx(dctx, target, content.size(), payload.data(), payload.size())
                      : ZSTD_decompress(target, content.size(), payload.data(), payload.size());
  vyr::wipe(payload);
  if (ZSTD_isError(produced)) {
    vyr::wipe(content);
    return err(RemoteObjectError::compression());
  }
  if (produced != object.plaintext_length) {
    vyr::wipe(content);
    return err(RemoteObjectError::invalid_envelope());
  }
  return content;
}

detail::ObjectView view_of(const ProtectedObject& object) {
  return {{object.kind, object.compressed, object.plaintext_length, object.content_id, object.nonce,
           object.ciphertext.size()},
          object.ciphertext};
}

bool chunk_limits_hold(std::uint8_t kind, std::uint64_t plaintext_length) {
  return kind == c::kKindChunk && plaintext_length <= c::kMaxChunkPlaintextLength;
}

}  // namespace

namespace detail {

Result<ObjectHeader, RemoteObjectError> ObjectHeader::decode(std::span<const std::uint8_t> head,
                                                             std::uint64_t file_size) {
  if (file_size < c::kObjectHeaderSize || head.size() < c::kObjectHeaderSize) {
    return err(RemoteObjectError::invalid_envelope());
  }
  const std::uint8_t* h = head.data();
  const std::uint8_t kind = h[c::kOffsetKind];
  const std::uint8_t compression = h[c::kOffsetCompression];
  if (std::memcmp(h, c::kObjectMagic.data(), c::kObjectMagic.size()) != 0 ||
      h[c::kOffsetVersion] != c::kObjectFormatVersion || h[c::kOffsetReserved] != 0 ||
      (kind != c::kKindChunk && kind != c::kKindManifest) || compression > 1) {
    return err(RemoteObjectError::invalid_envelope());
  }
  const std::uint64_t plaintext_length = read_be64(h + c::kOffsetPlaintextLength);
  const std::uint64_t ciphertext_length = read_be64(h + c::kOffsetCiphertextLength);
  if (plaintext_length > c::kMaxPlaintextLength || ciphertext_length > c::kMaxCiphertextLength) {
    return err(RemoteObjectError::too_large());
  }
  if (ciphertext_length < c::kTagSize || file_size - c::kObjectHeaderSize != ciphertext_length) {
    return err(RemoteObjectError::invalid_envelope());
  }
  ObjectHeader header;
  header.kind = kind;
  header.compressed = compression == 1;
  header.plaintext_length = plaintext_length;
  std::copy_n(h + c::kOffsetContentId, c::kContentIdSize, header.content_id.bytes.begin());
  std::copy_n(h + c::kOffsetNonce, c::kNonceSize, header.nonce.begin());
  header.ciphertext_length = ciphertext_length;
  return header;
}

Result<ObjectView, RemoteObjectError> ObjectView::decode(std::span<const std::uint8_t> file) {
  auto header = ObjectHeader::decode(file, file.size());
  if (!header) return err(header.error());
  ObjectView object;
  static_cast<ObjectHeader&>(object) = *header;
  object.ciphertext = file.subspan(c::kObjectHeaderSize);
  return object;
}

}  // namespace detail

Result<ProtectedObject, RemoteObjectError> ProtectedObject::decode(std::span<const std::uint8_t> file) {
  auto view = detail::ObjectView::decode(file);
  if (!view) return err(view.error());
  ProtectedObject object;
  object.kind = view->kind;
  object.compressed = view->compressed;
  object.plaintext_length = view->plaintext_length;
  object.content_id = view->content_id;
  object.nonce = view->nonce;
  object.ciphertext.assign(view->ciphertext.begin(), view->ciphertext.end());
  return object;
}

Result<ProtectedObject, RemoteObjectError> ProtectedObject::decode(std::string_view file) {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

std::array<std::uint8_t, 72> ProtectedObject::header() const {
  return build_header(kind, compressed, plaintext_length, content_id, nonce, ciphertext.size());
}

namespace detail {

Result<std::vector<std::uint8_t>, RemoteObjectError> open_object(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object) {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> content;
  auto opened = open_into(keys, view_of(object), payload, nullptr, [&content](std::size_t n) {
    content.resize(n);
    return std::span<std::uint8_t>(content);
  });
  if (!opened) return err(opened.error());
  return content;
}

ChunkScratch::~ChunkScratch() {
  vyr::wipe(payload_);
  vyr::wipe(content_);
  ZSTD_freeDCtx(dctx_);
}

Result<std::span<const std::uint8_t>, RemoteObjectError> open_chunk_into(const RepositoryKeys& keys,
                                                                        const ObjectView& object,
                                                                        ChunkScratch& scratch) {
  if (!chunk_limits_hold(object.kind, object.plaintext_length)) return err(RemoteObjectError::invalid_envelope());
  // Without a context (no memory for one) the object gets one of its own.
  if (object.compressed && scratch.dctx_ == nullptr) scratch.dctx_ = ZSTD_createDCtx();
  auto content = open_into(keys, object, scratch.payload_, scratch.dctx_,
                           [&scratch](std::size_t n) { return room(scratch.content_, n); });
  if (!content) return err(content.error());
  if (auto checked = verify_content_id(keys, ContentLabel::Chunk, *content, object.content_id); !checked) {
    vyr::wipe(*content);
    return err(checked.error());
  }
  return *content;
}

}  // namespace detail

Result<std::vector<std::uint8_t>, RemoteObjectError> open_chunk(const RepositoryKeys& keys,
                                                                const ProtectedObject& object) {
  if (!chunk_limits_hold(object.kind, object.plaintext_length)) return err(RemoteObjectError::invalid_envelope());
  auto content = detail::open_object(keys, object);
  if (!content) return content;
  if (auto checked = verify_content_id(keys, ContentLabel::Chunk, *content, object.content_id); !checked) {
    vyr::wipe(*content);
    return err(checked.error());
  }
  return content;
}

}  // namespace vyr::repository
