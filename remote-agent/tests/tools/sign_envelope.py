"""Signs the bytes of the file named by argv[1] with a new Ed25519 key (Python's
cryptography package) and prints one JSON object: {"pin": <trust pin>,
"envelope": <signed envelope>}, key identifier argv[2]."""
import base64
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


payload = open(sys.argv[1], "rb").read()
key_id = sys.argv[2]
key = Ed25519PrivateKey.generate()
public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(json.dumps({
    "pin": {"schema": "vyr.service-trust.v1", "algorithm": "Ed25519", "keyId": key_id, "publicKey": b64url(public)},
    "envelope": {"schema": "vyr.signed-envelope.v1", "algorithm": "Ed25519", "keyId": key_id,
                 "payload": b64url(payload), "signature": b64url(key.sign(payload))},
}))
