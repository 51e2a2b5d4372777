"""Prints, one per line, "<hex> 1" or "<hex> 0" for each 32-byte encoding given
on the command line (hex), by the point decoding of RFC 8032's reference code
(section 6): 1 when the encoding decodes to a curve point."""
import sys

p = 2**255 - 19
d = -121665 * pow(121666, p - 2, p) % p
modp_sqrt_m1 = pow(2, (p - 1) // 4, p)


def recover_x(y, sign):
    if y >= p:
        return None
    x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (p + 3) // 8, p)
    if (x * x - x2) % p != 0:
        x = x * modp_sqrt_m1 % p
    if (x * x - x2) % p != 0:
        return None
    if (x & 1) != sign:
        x = p - x
    return x


for arg in sys.argv[1:]:
    s = bytes.fromhex(arg)
    y = int.from_bytes(s, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    print(arg, 0 if recover_x(y, sign) is None else 1)
