#include "vyr/repository/protected_object.hpp"

#include <openssl/crypto.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto.hpp"
#include "open_object.hpp"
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

}  // namespace

Result<ProtectedObject, RemoteObjectError> ProtectedObject::decode(std::span<const std::uint8_t> file) {
  if (file.size() < c::kObjectHeaderSize) return err(RemoteObjectError::invalid_envelope());
  const std::uint8_t* h = file.data();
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
  if (ciphertext_length < c::kTagSize || file.size() - c::kObjectHeaderSize != ciphertext_length) {
    return err(RemoteObjectError::invalid_envelope());
  }
  ProtectedObject object;
  object.kind = kind;
  object.compressed = compression == 1;
  object.plaintext_length = plaintext_length;
  std::copy_n(h + c::kOffsetContentId, c::kContentIdSize, object.content_id.bytes.begin());
  std::copy_n(h + c::kOffsetNonce, c::kNonceSize, object.nonce.begin());
  object.ciphertext.assign(file.begin() + c::kObjectHeaderSize, file.end());
  return object;
}

Result<ProtectedObject, RemoteObjectError> ProtectedObject::decode(std::string_view file) {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

std::array<std::uint8_t, 72> ProtectedObject::header() const {
  std::array<std::uint8_t, 72> h{};
  std::copy(c::kObjectMagic.begin(), c::kObjectMagic.end(), h.begin());
  h[c::kOffsetVersion] = c::kObjectFormatVersion;
  h[c::kOffsetKind] = kind;
  h[c::kOffsetCompression] = compressed ? 1 : 0;
  h[c::kOffsetReserved] = 0;
  write_be64(h.data() + c::kOffsetPlaintextLength, plaintext_length);
  std::copy(content_id.bytes.begin(), content_id.bytes.end(), h.begin() + c::kOffsetContentId);
  std::copy(nonce.begin(), nonce.end(), h.begin() + c::kOffsetNonce);
  write_be64(h.data() + c::kOffsetCiphertextLength, ciphertext.size());
  return h;
}

namespace detail {

void wipe(std::vector<std::uint8_t>& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  std::vector<std::uint8_t>().swap(buffer);
}

void wipe(std::string& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
  std::string().swap(buffer);
}

Result<std::vector<std::uint8_t>, RemoteObjectError> open_object(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object) {
  // Objects built in memory are held to the same limits as decoded ones.
  if (object.plaintext_length > c::kMaxPlaintextLength || object.ciphertext.size() > c::kMaxCiphertextLength) {
    return err(RemoteObjectError::too_large());
  }
  if (object.ciphertext.size() < c::kTagSize) return err(RemoteObjectError::invalid_envelope());

  const std::array<std::uint8_t, 72> aad = object.header();
  const Key& key = object.kind == c::kKindChunk ? keys.chunk_key() : keys.manifest_key();
  std::vector<std::uint8_t> payload(object.ciphertext.size() - c::kTagSize);
  switch (crypto::aes256_gcm_open(key, object.nonce, aad, object.ciphertext, payload)) {
    case crypto::OpenStatus::Ok:
      break;
    case crypto::OpenStatus::TagMismatch:
    case crypto::OpenStatus::Failure:
      wipe(payload);
      return err(RemoteObjectError::authentication());
  }

  if (!object.compressed) {
    if (payload.size() != object.plaintext_length) {
      wipe(payload);
      return err(RemoteObjectError::invalid_envelope());
    }
    return payload;
  }

  // The frame may announce its size: refuse one over the limit before
  // anything is decoded. Frames without the size, or several frames, are
  // bounded by the output buffer instead.
  const unsigned long long announced = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR ||
      (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced > object.plaintext_length)) {
    wipe(payload);
    return err(RemoteObjectError::compression());
  }
  std::vector<std::uint8_t> content(static_cast<std::size_t>(object.plaintext_length));
  std::uint8_t empty_target = 0;
  const std::size_t produced =
      ZSTD_decompress(content.empty() ? &empty_target : content.data(), content.size(), payload.data(),
                      payload.size());
  wipe(payload);
  if (ZSTD_isError(produced)) {
    wipe(content);
    return err(RemoteObjectError::compression());
  }
  if (produced != object.plaintext_length) {
    wipe(content);
    return err(RemoteObjectError::invalid_envelope());
  }
  return content;
}

}  // namespace detail

Result<std::vector<std::uint8_t>, RemoteObjectError> open_chunk(const RepositoryKeys& keys,
                                                                const ProtectedObject& object) {
  if (object.kind != c::kKindChunk || object.plaintext_length > c::kMaxChunkPlaintextLength) {
    return err(RemoteObjectError::invalid_envelope());
  }
  auto content = detail::open_object(keys, object);
  if (!content) return content;
  if (auto checked = verify_content_id(keys, ContentLabel::Chunk, *content, object.content_id); !checked) {
    detail::wipe(*content);
    return err(checked.error());
  }
  return content;
}

}  // namespace vyr::repository
