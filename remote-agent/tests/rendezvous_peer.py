#!/usr/bin/python3
"""Independent rendezvous peer for interoperability tests (python3-cryptography).

  seal LABELS RECIPIENT_PUB SENDER RECIPIENT PLAINTEXT_FILE [EPHEMERAL_SECRET_HEX NONCE_HEX]
      prints the sealed record as JSON
  open LABELS RECIPIENT_SECRET_HEX SENDER RECIPIENT RECORD_FILE
      prints the plaintext as hex, or "refused" and exits 3
  keypair
      prints a fresh secret (hex) and its public key (base64url)

LABELS is AAD_LABEL:KDF_LABEL, passed by the test from the library's header.
"""
import base64
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SCHEMA = "vyr.rendezvous-ciphertext.v1"
ALGORITHM = "X25519-AES256GCM-HKDFSHA256-v1"


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64d(text):
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def message_key(private, peer_public, kdf_label):
    shared = private.exchange(X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=kdf_label).derive(shared)


def aad(aad_label, sender, recipient):
    return aad_label + b"\n" + sender.encode() + b"\n" + recipient.encode()


def main(argv):
    cmd = argv[1]
    if cmd == "keypair":
        private = X25519PrivateKey.generate()
        secret = private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                       serialization.NoEncryption())
        print(secret.hex(), b64e(raw_public(private)))
        return 0
    aad_label, kdf_label = (part.encode("ascii") for part in argv[2].split(":"))
    if cmd == "seal":
        recipient_public, sender, recipient, plaintext_file = argv[3:7]
        with open(plaintext_file, "rb") as f:
            plaintext = f.read()
        if len(argv) > 7:
            ephemeral = X25519PrivateKey.from_private_bytes(bytes.fromhex(argv[7]))
            nonce = bytes.fromhex(argv[8])
        else:
            ephemeral = X25519PrivateKey.generate()
            nonce = os.urandom(12)
        key = message_key(ephemeral, b64d(recipient_public), kdf_label)
        sealed = AESGCM(key).encrypt(nonce, plaintext, aad(aad_label, sender, recipient))
        record = {"schema": SCHEMA, "algorithm": ALGORITHM, "ephemeralPublicKey": b64e(raw_public(ephemeral)),
                  "nonce": b64e(nonce), "ciphertext": b64e(sealed)}
        print(json.dumps(record, sort_keys=True, separators=(",", ":")))
        return 0
    if cmd == "open":
        secret_hex, sender, recipient, record_file = argv[3:7]
        with open(record_file, "rb") as f:
            record = json.loads(f.read())
        if record["schema"] != SCHEMA or record["algorithm"] != ALGORITHM:
            print("refused")
            return 3
        private = X25519PrivateKey.from_private_bytes(bytes.fromhex(secret_hex))
        key = message_key(private, b64d(record["ephemeralPublicKey"]), kdf_label)
        try:
            plaintext = AESGCM(key).decrypt(b64d(record["nonce"]), b64d(record["ciphertext"]),
                                            aad(aad_label, sender, recipient))
        except InvalidTag:
            print("refused")
            return 3
        print(plaintext.hex())
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
