#!/usr/bin/python3
"""A fake agent for tests: its own Ed25519 and X25519 keys, opening what the
target sealed for it (repository-key offers, fleet commands, policies) and
sealing its answers (fleet results) for the target. python3-cryptography
only; it shares no code with the system under test, whose protocol labels the
test passes as LABELS = AAD_LABEL:KDF_LABEL.

  new DIR                         makes DIR/agent.json; prints the public keys
  open DIR LABELS SENDER ME       stdin: the sealed record (JSON); stdout: plaintext
  seal LABELS RECIPIENT_PUB ME TO stdin: plaintext; stdout: the sealed record
  seal-all LABELS RECIPIENT_PUB ME  stdin: [{"to": id, "plaintext": text}, ...];
                                  stdout: the sealed records as a JSON list
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SCHEMA = "vyr.rendezvous-ciphertext.v1"
ALGORITHM = "X25519-AES256GCM-HKDFSHA256-v1"
RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def b64e(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64d(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def key_of(private, peer_public, kdf_label):
    shared = private.exchange(X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=kdf_label).derive(shared)


def main(argv):
    command = argv[1]
    if command == "new":
        signing = os.urandom(32)
        encryption = os.urandom(32)
        with open(os.path.join(argv[2], "agent.json"), "w", encoding="utf-8") as out:
            json.dump({"signingSeed": signing.hex(), "encryptionSecret": encryption.hex()}, out)
        public = {
            "signingPublicKey": b64e(Ed25519PrivateKey.from_private_bytes(signing).public_key().public_bytes(*RAW)),
            "encryptionPublicKey": b64e(X25519PrivateKey.from_private_bytes(encryption).public_key()
                                        .public_bytes(*RAW)),
        }
        print(json.dumps(public))
        return 0
    if command == "open":
        with open(os.path.join(argv[2], "agent.json"), encoding="utf-8") as f:
            own = X25519PrivateKey.from_private_bytes(bytes.fromhex(json.load(f)["encryptionSecret"]))
        aad_label, kdf_label = (p.encode("ascii") for p in argv[3].split(":"))
        sender, me = argv[4], argv[5]
        sealed = json.load(sys.stdin)
        if sealed["schema"] != SCHEMA or sealed["algorithm"] != ALGORITHM:
            return 3
        key = key_of(own, b64d(sealed["ephemeralPublicKey"]), kdf_label)
        aad = aad_label + b"\n" + sender.encode() + b"\n" + me.encode()
        sys.stdout.buffer.write(AESGCM(key).decrypt(b64d(sealed["nonce"]), b64d(sealed["ciphertext"]), aad))
        return 0
    if command in ("seal", "seal-all"):
        aad_label, kdf_label = (p.encode("ascii") for p in argv[2].split(":"))
        recipient_public, me = b64d(argv[3]), argv[4]

        def seal(to, plaintext):
            ephemeral = X25519PrivateKey.generate()
            key = key_of(ephemeral, recipient_public, kdf_label)
            nonce = os.urandom(12)
            aad = aad_label + b"\n" + me.encode() + b"\n" + to.encode()
            body = AESGCM(key).encrypt(nonce, plaintext, aad)
            return {"schema": SCHEMA, "algorithm": ALGORITHM,
                    "ephemeralPublicKey": b64e(ephemeral.public_key().public_bytes(*RAW)),
                    "nonce": b64e(nonce), "ciphertext": b64e(body)}

        if command == "seal":
            print(json.dumps(seal(argv[5], sys.stdin.buffer.read())))
        else:
            print(json.dumps([seal(m["to"], m["plaintext"].encode("utf-8")) for m in json.load(sys.stdin)]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
