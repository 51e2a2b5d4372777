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
  upload CONTROL OBJECTS REPOSITORY ME TARGET
                                  stdin: the agent writer's `point` output;
                                  hands every object file under OBJECTS to the
                                  fake relay (CONTROL: its control port) as
                                  uploaded by ME for TARGET
  commit CONTROL COMMIT_ID REPOSITORY ME TARGET
                                  stdin: the same output; exits 3 unless every
                                  object has a receipt, else writes the commit
                                  record, paged (with its inventory pages)
                                  when it has more than 4,096 objects
"""
import base64
import hashlib
import http.client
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


PAGE_IDS = 4096
OBJECT_KIND_OFFSET = 9  # the header's kind byte: 1 chunk, 2 manifest or manifest index


def control(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    connection.request(method, path, body=None if body is None else json.dumps(body).encode("utf-8"),
                       headers={"Content-Type": "application/json"})
    answer = connection.getresponse()
    data = answer.read()
    if answer.status != 200:
        raise RuntimeError(f"control {path}: {answer.status}")
    return json.loads(data) if data else None


def read_point(stream):
    """The writer's `point` output: manifest, its file's digest, every object."""
    point = {"objects": []}
    for line in stream.read().splitlines():
        word, _, value = line.partition(" ")
        if word == "object":
            point["objects"].append(value)
        elif word in ("manifest", "sha256"):
            point[word] = value
    return point


def upload(argv):
    port, objects_dir, repository, me, target = argv[2:7]
    point = read_point(sys.stdin)
    records = []
    for content_id in point["objects"]:
        with open(os.path.join(objects_dir, content_id[:2], content_id + ".vyrobj"), "rb") as f:
            data = f.read()
        kind = "chunk" if data[OBJECT_KIND_OFFSET] == 1 else "manifest"
        records.append({"record": {"contentId": content_id, "kind": kind, "encodedLength": len(data),
                                   "sha256": hashlib.sha256(data).hexdigest(), "repositoryId": repository,
                                   "senderDeviceId": me, "targetDeviceId": target,
                                   "receivedAt": "2026-03-01T10:00:00Z", "expiresAt": "2026-03-08T10:00:00Z"},
                        "bytes": b64e(data)})
    control(port, "POST", "/relay-objects", {"objects": records})
    return 0


def commit(argv):
    port, commit_id, repository, me, target = argv[2:7]
    point = read_point(sys.stdin)
    receipted = {r.get("contentId") for r in control(port, "GET", "/receive-state")["receipts"]}
    if any(i not in receipted for i in point["objects"]):
        return 3  # an agent commits only once the target holds every object
    others = sorted(i for i in point["objects"] if i != point["manifest"])
    value = {"id": commit_id, "repositoryId": repository, "agentDeviceId": me, "targetDeviceId": target,
             "manifestId": point["manifest"], "manifestSha256": point["sha256"],
             "createdAt": "2026-03-01T10:00:00Z"}
    if len(others) <= PAGE_IDS:
        value["objectIds"] = others
    else:
        inventory = "inv_" + os.urandom(16).hex()
        digest = hashlib.sha256("".join(i + "\n" for i in others).encode("ascii")).hexdigest()
        count = len(others)
        total = (count + PAGE_IDS - 1) // PAGE_IDS
        pages = [{"inventoryId": inventory, "pageIndex": n, "totalPages": total, "objectCount": count,
                  "objectIdsSha256": digest, "objectIds": others[n * PAGE_IDS:(n + 1) * PAGE_IDS]}
                 for n in range(total)]
        control(port, "POST", "/relay-inventory", {"inventoryId": inventory, "pages": pages})
        value.update({"inventoryId": inventory, "objectCount": count, "objectIdsSha256": digest,
                      "inventoryPages": total})
    control(port, "POST", "/relay-commit", {"value": value})
    return 0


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
    if command == "upload":
        return upload(argv)
    if command == "commit":
        return commit(argv)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
