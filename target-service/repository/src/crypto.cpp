#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>
#include <memory>

#include "vyr/common/secret.hpp"

namespace vyr::repository::crypto {
namespace {

struct Free {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

void* bytes(std::span<const std::uint8_t> s) { return const_cast<std::uint8_t*>(s.data()); }

bool hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt_or_info,
          std::span<std::uint8_t> out) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  const char* extra_name =
      mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO;
  // An empty salt or info is left out: HKDF then uses its defaults (a salt
  // of zeros, no info), which is what the empty value means.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(key), key.size()),
      salt_or_info.empty()
          ? OSSL_PARAM_construct_end()
          : OSSL_PARAM_construct_octet_string(extra_name, bytes(salt_or_info), salt_or_info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

}  // namespace

bool hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t, 32> prk) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, prk);
}

bool hkdf_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, info, out);
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                 std::span<const std::uint8_t> second, Digest& out) {
  Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return false;
  Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  std::size_t written = 0;
  return EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
         EVP_MAC_update(ctx.get(), first.data(), first.size()) == 1 &&
         EVP_MAC_update(ctx.get(), second.data(), second.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out.data(), &written, out.size()) == 1 && written == out.size();
}

OpenStatus aes256_gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> plaintext) {
  constexpr std::size_t kTag = 16;
  if (ciphertext.size() < kTag || plaintext.size() != ciphertext.size() - kTag) return OpenStatus::Failure;
  const std::size_t body = ciphertext.size() - kTag;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return OpenStatus::Failure;
  }
  int n = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return OpenStatus::Failure;
  }
  // EVP takes int lengths: feed the body in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  std::size_t done = 0;
  while (done < body) {
    const std::size_t len = std::min(kSlice, body - done);
    if (EVP_DecryptUpdate(ctx.get(), plaintext.data() + done, &n, ciphertext.data() + done,
                          static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(n) != len) {
      vyr::wipe(plaintext);
      return OpenStatus::Failure;
    }
    done += len;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag),
                          const_cast<std::uint8_t*>(ciphertext.data() + body)) != 1) {
    vyr::wipe(plaintext);
    return OpenStatus::Failure;
  }
  std::uint8_t tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), tail, &n) != 1) {
    vyr::wipe(plaintext);
    return OpenStatus::TagMismatch;
  }
  return OpenStatus::Ok;
}

bool equal_constant_time(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vyr::repository::crypto
