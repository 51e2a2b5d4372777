// Decoding of a compressed edwards25519 point, RFC 8032 section 5.1.3, with
// OpenSSL's big-number arithmetic.
#include <algorithm>
#include <memory>

#include <openssl/bn.h>

#include "vyr/relay/keys.hpp"

namespace vyr::relay {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

bool is_edwards_point(std::span<const std::uint8_t, kEd25519PublicKeySize> encoding) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), t = bn(), w = bn(), x = bn(), e = bn();
  Bn minus_u = bn(), vx2 = bn(), i = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !t || !w || !x || !e || !minus_u || !vx2 || !i) return false;

  // The sign of x is the top bit; y is the rest, little-endian.
  std::array<std::uint8_t, kEd25519PublicKeySize> bytes;
  std::copy(encoding.begin(), encoding.end(), bytes.begin());
  const bool x_sign = (bytes[31] & 0x80) != 0;
  bytes[31] &= 0x7f;

  BN_CTX* c = ctx.get();
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&  // p = 2^255 - 19
            BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), y.get()) != nullptr;
  if (!ok) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), c) != nullptr &&
       BN_set_word(w.get(), 121665) && BN_mod_mul(d.get(), w.get(), t.get(), p.get(), c) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), c);
  // u = y^2 - 1, v = d y^2 + 1
  ok = ok && BN_mod_sqr(y2.get(), y.get(), p.get(), c) && BN_copy(u.get(), y2.get()) &&
       BN_set_word(t.get(), 1) && BN_mod_sub(u.get(), u.get(), t.get(), p.get(), c) &&
       BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), c) && BN_mod_add(v.get(), v.get(), t.get(), p.get(), c);
  if (!ok) return false;

  // x = u v^3 (u v^7)^((p-5)/8)
  ok = BN_copy(e.get(), p.get()) && BN_sub_word(e.get(), 5) && BN_rshift(e.get(), e.get(), 3) &&
       BN_set_word(t.get(), 3) && BN_mod_exp(t.get(), v.get(), t.get(), p.get(), c) &&     // t = v^3
       BN_mod_sqr(w.get(), t.get(), p.get(), c) && BN_mod_mul(w.get(), w.get(), v.get(), p.get(), c) &&  // w = v^7
       BN_mod_mul(w.get(), w.get(), u.get(), p.get(), c) &&                                 // w = u v^7
       BN_mod_exp(w.get(), w.get(), e.get(), p.get(), c) &&
       BN_mod_mul(x.get(), u.get(), t.get(), p.get(), c) && BN_mod_mul(x.get(), x.get(), w.get(), p.get(), c);
  // v x^2 against u and -u
  ok = ok && BN_mod_sqr(vx2.get(), x.get(), p.get(), c) && BN_mod_mul(vx2.get(), vx2.get(), v.get(), p.get(), c) &&
       BN_mod_sub(minus_u.get(), p.get(), u.get(), p.get(), c);
  if (!ok) return false;
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), minus_u.get()) != 0) return false;  // no square root: not a point
    // x *= 2^((p-1)/4)
    ok = BN_copy(e.get(), p.get()) && BN_sub_word(e.get(), 1) && BN_rshift(e.get(), e.get(), 2) &&
         BN_set_word(t.get(), 2) && BN_mod_exp(i.get(), t.get(), e.get(), p.get(), c) &&
         BN_mod_mul(x.get(), x.get(), i.get(), p.get(), c);
    if (!ok) return false;
  }
  if (BN_is_zero(x.get()) && x_sign) return false;
  return true;
}

}  // namespace vyr::relay
