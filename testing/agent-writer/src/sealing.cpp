#include "vyr/agent_writer/sealing.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <zstd.h>

#include <memory>
#include <stdexcept>

#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::agent_writer {
namespace {

namespace k = vyr::repository::constants;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("agent writer: ") + what); }

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// HKDF through the EVP_PKEY interface, one call per output.
void hkdf(int mode, std::span<const std::uint8_t> key, std::string_view salt, std::string_view info,
          std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_mode(ctx.get(), mode) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) <= 0 ||
      (!salt.empty() && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u8(salt), static_cast<int>(salt.size())) <= 0) ||
      (!info.empty() && EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u8(info), static_cast<int>(info.size())) <= 0) ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    fail("HKDF failed");
  }
}

}  // namespace

AgentKeys::~AgentKeys() {
  wipe(identifier);
  wipe(chunk);
  wipe(manifest);
}

AgentKeys derive_keys(std::span<const std::uint8_t, 32> root_secret) {
  Bytes32 prk{};
  hkdf(EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY, root_secret, k::kHkdfSalt, {}, prk);
  AgentKeys keys;
  hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, {}, k::kIdentifierKeyInfo, keys.identifier);
  hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, {}, k::kChunkKeyInfo, keys.chunk);
  hkdf(EVP_PKEY_HKDEF_MODE_EXPAND_ONLY, prk, {}, k::kManifestKeyInfo, keys.manifest);
  wipe(prk);
  return keys;
}

Bytes32 content_id(const AgentKeys& keys, IdLabel label, std::string_view content) {
  const std::string_view l = label == IdLabel::Chunk      ? k::kChunkIdLabel
                             : label == IdLabel::Manifest ? k::kManifestIdLabel
                                                          : k::kManifestIndexIdLabel;
  std::string message;
  message.reserve(l.size() + content.size());
  message.append(l).append(content);
  Bytes32 out{};
  std::size_t len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keys.identifier.data(), keys.identifier.size(),
                u8(message), message.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    fail("HMAC failed");
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = vyr::sha256_hex(bytes);
  if (!digest) fail("SHA-256 failed");
  return *digest;
}

std::string zstd_compress(std::string_view content, int level, bool frame_size) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  if (!cctx || ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, frame_size ? 1 : 0))) {
    fail("zstd set-up failed");
  }
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), content.data(), content.size());
  if (ZSTD_isError(n)) fail("zstd compression failed");
  out.resize(n);
  return out;
}

std::string seal_object(const AgentKeys& keys, std::string_view content, const SealOptions& o) {
  const std::string payload = o.payload ? *o.payload : o.compress ? zstd_compress(content, o.zstd_level, o.zstd_frame_size)
                                                                  : std::string(content);
  Nonce nonce{};
  if (o.nonce) {
    nonce = *o.nonce;
  } else if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    fail("no randomness");
  }
  const Bytes32 id = o.content_id ? *o.content_id : content_id(keys, o.label, content);

  std::string file(k::kObjectMagic);
  file.push_back(static_cast<char>(k::kObjectFormatVersion));
  file.push_back(static_cast<char>(o.kind));
  file.push_back(o.compress ? 1 : 0);
  file.push_back(0);
  put_be64(file, o.plaintext_length ? *o.plaintext_length : content.size());
  file.append(reinterpret_cast<const char*>(id.data()), id.size());
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  put_be64(file, payload.size() + k::kTagSize);
  if (file.size() != k::kObjectHeaderSize) fail("header size");

  const bool chunk_key = (o.kind == kChunk) != o.swap_keys;
  const Bytes32& key = chunk_key ? keys.chunk : keys.manifest;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string sealed(payload.size() + k::kTagSize, '\0');
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, u8(file), static_cast<int>(file.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &n, u8(payload),
                        static_cast<int>(payload.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()) + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k::kTagSize),
                          sealed.data() + payload.size()) != 1) {
    fail("AES-256-GCM failed");
  }
  return file + sealed;
}

std::string flip_byte(std::string file, std::size_t offset, std::uint8_t mask) {
  file.at(offset) = static_cast<char>(static_cast<std::uint8_t>(file.at(offset)) ^ mask);
  return file;
}

std::string set_byte(std::string file, std::size_t offset, std::uint8_t value) {
  file.at(offset) = static_cast<char>(value);
  return file;
}

std::string set_be64(std::string file, std::size_t offset, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    file.at(offset + static_cast<std::size_t>(i)) = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return file;
}

}  // namespace vyr::agent_writer
