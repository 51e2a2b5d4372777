#include "vyr/repository/protected_object.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto.hpp"
#include "hmac_pair.hpp"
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

// Decompresses an authentic compressed payload of `object` into the n bytes
// that `content_of(n)` gives (n the stated length). The frame may announce
// its size: one over the stated length is refused before anything is
// decoded; frames without the size, or several frames, are bounded by the
// output instead. A content that fails is wiped. `dctx` may be null: a
// context is then made for this payload alone.
template <class ContentOf>
Result<std::span<std::uint8_t>, RemoteObjectError> decompress_payload(const detail::ObjectHeader& object,
                                                                      std::span<const std::uint8_t> payload,
                                                                      ZSTD_DCtx* dctx, ContentOf&& content_of) {
  const unsigned long long announced = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR ||
      (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced > object.plaintext_length)) {
    return err(RemoteObjectError::compression());
  }
  const std::span<std::uint8_t> content = content_of(static_cast<std::size_t>(object.plaintext_length));
  std::uint8_t empty_target = 0;
  std::uint8_t* target = content.empty() ? &empty_target : content.data();
  // The output is limited to the stated length, whatever room lies beyond.
  const std::size_t produced =
      dctx != nullptr ? ZSTD_decompressDCtx(dctx, target, content.size(), payload.data(), payload.size())
                      : ZSTD_decompress(target, content.size(), payload.data(), payload.size());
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

// The limits every object is held to before it is decrypted, decoded or
// built in memory alike.
Result<void, RemoteObjectError> check_sizes(const detail::ObjectHeader& object, std::size_t ciphertext_size) {
  if (object.plaintext_length > c::kMaxPlaintextLength || ciphertext_size > c::kMaxCiphertextLength) {
    return err(RemoteObjectError::too_large());
  }
  if (ciphertext_size < c::kTagSize) return err(RemoteObjectError::invalid_envelope());
  return {};
}

std::array<std::uint8_t, 72> aad_of(const detail::ObjectHeader& object, std::size_t ciphertext_size) {
  return build_header(object.kind, object.compressed, object.plaintext_length, object.content_id, object.nonce,
                      ciphertext_size);
}

// The body of open_object. The decrypted payload of a compressed (or
// misstated) object goes into `payload_buffer` and is wiped before this
// returns. `content_of(n)` gives the n bytes that receive the content; it
// is asked only for an authentic compressed payload or for an uncompressed
// object, whose length the ciphertext's own size bounds. A content that
// fails is wiped.
template <class ContentOf>
Result<std::span<std::uint8_t>, RemoteObjectError> open_into(const RepositoryKeys& keys,
                                                             const detail::ObjectView& object,
                                                             std::vector<std::uint8_t>& payload_buffer,
                                                             ContentOf&& content_of) {
  if (auto sizes = check_sizes(object, object.ciphertext.size()); !sizes) return err(sizes.error());
  const std::array<std::uint8_t, 72> aad = aad_of(object, object.ciphertext.size());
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
  auto content = decompress_payload(object, payload, nullptr, content_of);
  vyr::wipe(payload);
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
  auto opened = open_into(keys, view_of(object), payload, [&content](std::size_t n) {
    content.resize(n);
    return std::span<std::uint8_t>(content);
  });
  if (!opened) return err(opened.error());
  return content;
}

// The buffers wipe themselves.
ChunkScratch::~ChunkScratch() { ZSTD_freeDCtx(dctx_); }

namespace {

std::span<const std::uint8_t> chunk_label() {
  const std::string_view label = content_label_bytes(ContentLabel::Chunk);
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace

// A chunk that passed every check but the identifier: `content` is what
// must hash to it, and `payload` the decrypted memory that goes with it.
// When `hashed`, `id` already holds the content's identifier.
struct UnnamedChunk {
  std::span<std::uint8_t> payload;
  std::span<std::uint8_t> content;
  bool hashed = false;
  crypto::Digest id{};
};

// Everything open_chunk_in_place checks before the identifier, in its
// order. An uncompressed content is hashed while it is decrypted when
// `hash_now`, each slice while it is still in the cache.
Result<UnnamedChunk, RemoteObjectError> open_before_identifier(const RepositoryKeys& keys, const ObjectHeader& object,
                                                               std::span<std::uint8_t> ciphertext,
                                                               ChunkScratch& scratch, bool hash_now) {
  if (!chunk_limits_hold(object.kind, object.plaintext_length)) return err(RemoteObjectError::invalid_envelope());
  if (auto sizes = check_sizes(object, ciphertext.size()); !sizes) return err(sizes.error());
  const std::array<std::uint8_t, 72> aad = aad_of(object, ciphertext.size());
  const std::size_t payload_length = ciphertext.size() - c::kTagSize;
  const std::span<std::uint8_t> payload = ciphertext.first(payload_length);
  const std::span<const std::uint8_t, c::kTagSize> tag(ciphertext.data() + payload_length, c::kTagSize);
  crypto::Aes256GcmDecryption& gcm = scratch.gcm_;
  crypto::HmacSha256& mac = scratch.mac_;
  auto refuse = [](std::span<std::uint8_t> decrypted, RemoteObjectError e) {
    vyr::wipe(decrypted);
    return err(e);
  };
  if (!gcm.begin(keys.chunk_key(), object.nonce, aad)) return err(RemoteObjectError::authentication());

  if (!object.compressed && payload_length == object.plaintext_length) {
    // The payload is the content. The tag is still checked before the
    // identifier, and nothing is answered until both hold.
    UnnamedChunk chunk{payload, payload, hash_now, {}};
    bool hashing = !hash_now || (mac.begin(keys.identifier_key()) && mac.update(chunk_label()));
    // A multiple of the cipher's 96-byte stride and of SHA-256's 64-byte
    // block, well inside the cache.
    constexpr std::size_t kSlice = 96 * 1024;
    for (std::size_t at = 0; at < payload_length; at += kSlice) {
      const std::span<std::uint8_t> slice = payload.subspan(at, std::min(kSlice, payload_length - at));
      if (!gcm.update(slice, slice.data())) return refuse(payload, RemoteObjectError::authentication());
      if (hash_now) hashing = hashing && mac.update(slice);
    }
    if (gcm.finish(tag) != crypto::OpenStatus::Ok) return refuse(payload, RemoteObjectError::authentication());
    if (hash_now && !(hashing && mac.finish(chunk.id))) return refuse(payload, RemoteObjectError::authentication());
    return chunk;
  }

  if (!gcm.update(payload, payload.data()) || gcm.finish(tag) != crypto::OpenStatus::Ok) {
    return refuse(payload, RemoteObjectError::authentication());
  }
  // Authentic, but its length is not the one the header states.
  if (!object.compressed) return refuse(payload, RemoteObjectError::invalid_envelope());
  // Without a context (no memory for one) the object gets one of its own.
  if (scratch.dctx_ == nullptr) scratch.dctx_ = ZSTD_createDCtx();
  auto content = decompress_payload(object, payload, scratch.dctx_,
                                    [&scratch](std::size_t n) {
                                      scratch.content_.grow(n);
                                      return scratch.content_.first(n);
                                    });
  if (!content) return refuse(payload, content.error());
  return UnnamedChunk{payload, *content, false, {}};
}

namespace {

// The identifier check that ends the opening of a chunk: hashes the content
// unless that is done, and answers it only when it is the one the chunk is
// named by. Whatever is refused is wiped.
Result<std::span<const std::uint8_t>, RemoteObjectError> named(const RepositoryKeys& keys,
                                                               Result<UnnamedChunk, RemoteObjectError> chunk,
                                                               const ObjectHeader& object, crypto::HmacSha256& mac) {
  if (!chunk) return err(chunk.error());
  UnnamedChunk& c = *chunk;
  if (!c.hashed) {
    c.hashed = mac.begin(keys.identifier_key()) && mac.update(chunk_label()) && mac.update(c.content) &&
               mac.finish(c.id);
  }
  if (!c.hashed || !crypto::equal_constant_time(c.id, object.content_id.bytes)) {
    if (c.content.data() != c.payload.data()) vyr::wipe(c.content);
    vyr::wipe(c.payload);
    return err(RemoteObjectError::authentication());
  }
  return std::span<const std::uint8_t>(c.content);
}

}  // namespace

Result<std::span<const std::uint8_t>, RemoteObjectError> open_chunk_in_place(const RepositoryKeys& keys,
                                                                            const ObjectHeader& object,
                                                                            std::span<std::uint8_t> ciphertext,
                                                                            ChunkScratch& scratch) {
  return named(keys, open_before_identifier(keys, object, ciphertext, scratch, true), object, scratch.mac_);
}

OpenedChunkPair open_chunk_pair_in_place(const RepositoryKeys& keys, const ChunkInPlace& first,
                                         const ChunkInPlace& second) {
  // Without two lanes each content is hashed alone anyway, so an
  // uncompressed one is hashed as it is decrypted, while still in cache.
  const bool hash_now = !crypto::hmac_pair_hashing_available();
  auto a = open_before_identifier(keys, first.object, first.ciphertext, first.scratch, hash_now);
  auto b = open_before_identifier(keys, second.object, second.ciphertext, second.scratch, hash_now);
  if (a && b && !a->hashed && !b->hashed) {
    // Hashed together; a failure leaves both unhashed, and each is then
    // hashed alone.
    a->hashed = b->hashed = crypto::hmac_sha256_pair(first.scratch.mac_, keys.identifier_key(), chunk_label(),
                                                     a->content, b->content, a->id, b->id);
  }
  return {named(keys, std::move(a), first.object, first.scratch.mac_),
          named(keys, std::move(b), second.object, second.scratch.mac_)};
}

ChunkLanes::ChunkLanes(const RepositoryKeys& keys, ChunkPairScratch& scratch)
    : keys_(keys),
      scratch_(scratch),
      hashing_(crypto::hmac_pair_lanes(), scratch.first.mac_, keys.identifier_key(), chunk_label()) {}

Result<void, RemoteObjectError> ChunkLanes::start(int lane, const ObjectHeader& object,
                                                  std::span<std::uint8_t> ciphertext) {
  // Without two lanes each content is hashed alone anyway, so an
  // uncompressed one is hashed as it is decrypted, while still in cache.
  const bool hash_now = !crypto::hmac_pair_hashing_available();
  auto chunk = open_before_identifier(keys_, object, ciphertext, scratch(lane), hash_now);
  if (!chunk) return err(chunk.error());
  held_[lane] = {object, chunk->payload, chunk->content, true, chunk->hashed, chunk->id};
  if (!chunk->hashed) hashing_.start(lane, chunk->content);
  return {};
}

std::pair<int, Result<std::span<const std::uint8_t>, RemoteObjectError>> ChunkLanes::finish_one() {
  int lane = -1;
  crypto::Digest id{};
  bool hashed = false;
  for (int l : {0, 1}) {
    if (held_[l].busy && held_[l].hashed) {
      lane = l;
      id = held_[l].id;
      hashed = true;
      break;
    }
  }
  if (lane < 0) lane = hashing_.finish_one(id, hashed);
  if (lane < 0) return {lane, err(RemoteObjectError::invalid_envelope())};
  Held& held = held_[lane];
  held.busy = false;
  // named() hashes whatever is left unhashed: with the hash failed, the
  // content is hashed again alone.
  UnnamedChunk chunk{held.payload, held.content, hashed, id};
  return {lane, named(keys_, std::move(chunk), held.object, scratch(lane).mac_)};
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
