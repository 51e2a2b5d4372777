#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "vyr/common/secret.hpp"

namespace vyr::repository::crypto {
namespace {

struct Free {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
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

HmacSha256::HmacSha256() {
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac_ != nullptr) ctx_ = EVP_MAC_CTX_new(mac_);
  // The digest is chosen once; each message then only sets the key.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (ctx_ != nullptr && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

HmacSha256::~HmacSha256() {
  EVP_MAC_CTX_free(ctx_);
  EVP_MAC_free(mac_);
}

bool HmacSha256::begin(std::span<const std::uint8_t> key) {
  // A null key would mean "the previous message's key": an empty one is
  // passed as a real pointer.
  static const std::uint8_t kNoKey = 0;
  return ctx_ != nullptr && EVP_MAC_init(ctx_, key.empty() ? &kNoKey : key.data(), key.size(), nullptr) == 1;
}

bool HmacSha256::update(std::span<const std::uint8_t> piece) {
  return ctx_ != nullptr && EVP_MAC_update(ctx_, piece.data(), piece.size()) == 1;
}

bool HmacSha256::finish(Digest& out) {
  std::size_t written = 0;
  return ctx_ != nullptr && EVP_MAC_final(ctx_, out.data(), &written, out.size()) == 1 && written == out.size();
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> first,
                 std::span<const std::uint8_t> second, Digest& out) {
  HmacSha256 mac;
  return mac.begin(key) && mac.update(first) && mac.update(second) && mac.finish(out);
}

Aes256GcmDecryption::Aes256GcmDecryption() {
  ctx_ = EVP_CIPHER_CTX_new();
  if (ctx_ != nullptr &&
      (EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
       EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1)) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aes256GcmDecryption::~Aes256GcmDecryption() { EVP_CIPHER_CTX_free(ctx_); }

bool Aes256GcmDecryption::begin(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                std::span<const std::uint8_t> aad) {
  if (ctx_ == nullptr || EVP_DecryptInit_ex(ctx_, nullptr, nullptr, key.data(), nonce.data()) != 1) return false;
  int n = 0;
  return aad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
}

bool Aes256GcmDecryption::update(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (ctx_ == nullptr) return false;
  // EVP takes int lengths: feed the input in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t len = std::min(kSlice, in.size() - done);
    int n = 0;
    if (EVP_DecryptUpdate(ctx_, out + done, &n, in.data() + done, static_cast<int>(len)) != 1 ||
        static_cast<std::size_t>(n) != len) {
      return false;
    }
    done += len;
  }
  return true;
}

OpenStatus Aes256GcmDecryption::finish(std::span<const std::uint8_t, 16> tag) {
  if (ctx_ == nullptr) return OpenStatus::Failure;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return OpenStatus::Failure;
  }
  std::uint8_t tail[16];
  int n = 0;
  return EVP_DecryptFinal_ex(ctx_, tail, &n) == 1 ? OpenStatus::Ok : OpenStatus::TagMismatch;
}

OpenStatus aes256_gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<std::uint8_t> plaintext) {
  constexpr std::size_t kTag = 16;
  if (ciphertext.size() < kTag || plaintext.size() != ciphertext.size() - kTag) return OpenStatus::Failure;
  const std::size_t body = ciphertext.size() - kTag;
  Aes256GcmDecryption gcm;
  if (!gcm.begin(key, nonce, aad)) return OpenStatus::Failure;
  if (!gcm.update(ciphertext.first(body), plaintext.data())) {
    vyr::wipe(plaintext);
    return OpenStatus::Failure;
  }
  const OpenStatus status = gcm.finish(ciphertext.subspan(body).first<kTag>());
  if (status != OpenStatus::Ok) vyr::wipe(plaintext);
  return status;
}

bool equal_constant_time(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vyr::repository::crypto
