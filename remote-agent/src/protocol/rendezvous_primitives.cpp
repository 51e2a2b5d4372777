#include "rendezvous_primitives.hpp"

#include <limits>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "vyr/common/secret.hpp"

namespace vyr::relay::detail {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

bool all_zero(std::span<const std::uint8_t> bytes) {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes) acc |= b;
  return acc == 0;
}

std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> gcm_context(
    bool encrypt, std::span<const std::uint8_t, kAesKeyBytes> key,
    std::span<const std::uint8_t, kGcmNonceBytes> nonce, std::span<const std::uint8_t> aad) {
  std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx || !fits_int(aad.size())) return nullptr;
  // The default IV length of GCM in OpenSSL is the 96 bits used here.
  const int init = encrypt ? EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr)
                           : EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), nonce.data(), nullptr);
  if (init != 1) return nullptr;
  if (!aad.empty()) {
    int len = 0;
    const int r = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()))
                          : EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    if (r != 1) return nullptr;
  }
  return ctx;
}

}  // namespace

bool x25519_public_key(X25519Bytes secret, X25519Out public_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return false;
  std::size_t len = public_key.size();
  return EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &len) == 1 && len == public_key.size();
}

SharedSecretStatus x25519_shared_secret(X25519Bytes secret, X25519Bytes peer_public_key, X25519Out shared) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!own || !peer) return SharedSecretStatus::failed;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return SharedSecretStatus::failed;
  }
  std::size_t len = shared.size();
  // With valid key objects, the one way the derivation itself fails is a
  // peer point of small order, whose shared secret is all zeros.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    wipe(shared);
    return SharedSecretStatus::unusable_peer_key;
  }
  if (all_zero(shared)) return SharedSecretStatus::unusable_peer_key;
  return SharedSecretStatus::ok;
}

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // OpenSSL reads these buffers only; the params API is not const-correct.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    wipe(out);
    return false;
  }
  return true;
}

bool aes256gcm_seal(std::span<const std::uint8_t, kAesKeyBytes> key,
                    std::span<const std::uint8_t, kGcmNonceBytes> nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!fits_int(plaintext.size())) return false;
  auto ctx = gcm_context(true, key, nonce, aad);
  if (!ctx) return false;
  out.resize(plaintext.size() + kGcmTagBytes);
  int len = 0;
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
      out.clear();
      return false;
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1 ||
      static_cast<std::size_t>(total + len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          out.data() + plaintext.size()) != 1) {
    out.clear();
    return false;
  }
  return true;
}

bool aes256gcm_open(std::span<const std::uint8_t, kAesKeyBytes> key,
                    std::span<const std::uint8_t, kGcmNonceBytes> nonce, std::span<const std::uint8_t> aad,
                    std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (sealed.size() < kGcmTagBytes || out.size() != sealed.size() - kGcmTagBytes || !fits_int(sealed.size())) {
    return false;
  }
  auto ctx = gcm_context(false, key, nonce, aad);
  if (!ctx) return false;
  const std::size_t body = sealed.size() - kGcmTagBytes;
  // The tag is copied because the control call takes a writable pointer.
  std::uint8_t tag[kGcmTagBytes];
  for (std::size_t i = 0; i < kGcmTagBytes; ++i) tag[i] = sealed[body + i];
  int len = 0;
  int total = 0;
  bool ok = true;
  if (body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) == 1;
    total = len;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) == 1;
  ok = ok && static_cast<std::size_t>(total + len) == body;
  if (!ok) wipe(out);
  return ok;
}

}  // namespace vyr::relay::detail
