#!/usr/bin/python3
"""Independent agent-side fixture: one small object file and one segmented
manifest, written with Python's cryptography, hmac/hashlib, json and the zstd
command, without any of our C++ code.

usage: agent_fixture.py OUTPUT_DIR

Writes OUTPUT_DIR/objects/xx/<id>.vyrobj for every object and
OUTPUT_DIR/fixture.json describing what a reader must find.
"""
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The build's fixed labels (the same bytes as the repository's constants).
SALT = b"vyr.repository.root-secret.v1"
INFO_IDENTIFIER = b"vyr.content-id"
INFO_CHUNK = b"vyr.chunk-encrypt.v1"
INFO_MANIFEST = b"vyr.manifest-encrypt.v1"
LABEL_CHUNK = b"vyr.chunk.identifier.v1\x00"
LABEL_MANIFEST = b"vyr.snapshot-manifest.id.v1\x00"
LABEL_INDEX = b"vyr.snapshot-manifest-index.id.v1\x00"
assert [len(x) for x in (SALT, INFO_IDENTIFIER, INFO_CHUNK, INFO_MANIFEST)] == [29, 14, 20, 23]
assert [len(x) for x in (LABEL_CHUNK, LABEL_MANIFEST, LABEL_INDEX)] == [24, 28, 34]

SECRET = bytes(range(0x40, 0x60))


def derive(info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=SALT, info=info).derive(SECRET)


ID_KEY, CHUNK_KEY, MANIFEST_KEY = derive(INFO_IDENTIFIER), derive(INFO_CHUNK), derive(INFO_MANIFEST)


def content_id(label, content):
    return hmac.new(ID_KEY, label + content, hashlib.sha256).digest()


def zstd(data, level=3):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return subprocess.run(["zstd", "-q", f"-{level}", "--no-check", "-c", f.name],
                              check=True, capture_output=True).stdout


def seal(kind, label, content, nonce, compress):
    payload = zstd(content) if compress else content
    cid = content_id(label, content)
    header = (b"VYROBJ01" + bytes([1, kind, 1 if compress else 0, 0]) + struct.pack(">Q", len(content))
              + cid + nonce + struct.pack(">Q", len(payload) + 16))
    assert len(header) == 72
    key = CHUNK_KEY if kind == 1 else MANIFEST_KEY
    return cid, header + AESGCM(key).encrypt(nonce, payload, header)


def nonce_for(n):
    return hashlib.sha256(b"fixture nonce %d" % n).digest()[:12]


def main():
    out = sys.argv[1]
    objects = {}

    def store(cid, data):
        name = cid.hex()
        objects[name] = data
        d = os.path.join(out, "objects", name[:2])
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name + ".vyrobj"), "wb") as f:
            f.write(data)

    # One small compressed chunk with a fixed nonce.
    small = b"".join(b"line %d of the small fixture file\n" % i for i in range(40))
    small_nonce = bytes.fromhex("000102030405060708090a0b")
    small_id, small_file = seal(1, LABEL_CHUNK, small, small_nonce, True)
    store(small_id, small_file)

    # A recovery point whose manifest is cut into segments.
    files = [
        ("docs", None, 0o755),
        ("docs/a\"quote.txt", b"quoted name\n", 0o644),
        ("docs/r\u00e9sum\u00e9 \u65e5\u672c.txt", bytes(range(256)) * 3, None),
        ("docs/small.txt", small + b"tail\n", 0o600),
        ("empty", b"", 0o644),
    ]
    entries = []
    n = 1
    for path, data, mode in sorted(files, key=lambda f: f[0].encode()):
        chunks = []
        if data:
            cid, f = seal(1, LABEL_CHUNK, data, nonce_for(n), n % 2 == 0)
            n += 1
            store(cid, f)
            chunks.append({"contentId": cid.hex(), "plaintextLength": len(data)})
        entries.append({
            "relativePath": path,
            "kind": "directory" if data is None else "file",
            "plaintextLength": 0 if data is None else len(data),
            "modifiedUnixNanos": -1500000000 if path == "empty" else 1767225600123456789,
            "unixMode": mode,
            "chunks": chunks,
        })
    manifest = {
        "schema": "vyr.snapshot-manifest.v1",
        "snapshotId": "snap-2026.01.01:fixture_1",
        "sourceId": "source-A",
        "createdAt": "2026-01-01T00:00:00.123+01:00",
        "chunkingProfile": "fastcdc-v2020-vyr-1m-v1",
        "entries": entries,
    }
    canonical = json.dumps(manifest, separators=(",", ":"), ensure_ascii=False).encode()
    # Cut inside the multi-byte path and leave one empty segment.
    cut = canonical.index("\u00e9".encode()) + 1
    pieces = [canonical[:cut], b"", canonical[cut:cut + 100], canonical[cut + 100:]]
    segment_ids = []
    for piece in pieces:
        cid, f = seal(1, LABEL_CHUNK, piece, nonce_for(n), n % 2 == 0)
        n += 1
        store(cid, f)
        segment_ids.append(cid.hex())
    index = {
        "schema": "vyr.snapshot-manifest-index.v1",
        "snapshotId": manifest["snapshotId"],
        "sourceId": manifest["sourceId"],
        "createdAt": manifest["createdAt"],
        "chunkingProfile": manifest["chunkingProfile"],
        "totalEntries": len(entries),
        "totalCanonicalLength": len(canonical),
        "canonicalSha256": hashlib.sha256(canonical).hexdigest(),
        "segmentIds": segment_ids,
    }
    index_bytes = json.dumps(index, separators=(",", ":"), ensure_ascii=False).encode()
    root_id, root_file = seal(2, LABEL_INDEX, index_bytes, nonce_for(n), True)
    store(root_id, root_file)

    with open(os.path.join(out, "manifest.json"), "wb") as f:
        f.write(canonical)
    description = {
        "secret": SECRET.hex(),
        "keys": {"identifier": ID_KEY.hex(), "chunk": CHUNK_KEY.hex(), "manifest": MANIFEST_KEY.hex()},
        "small": {"id": small_id.hex(), "nonce": small_nonce.hex(), "content": small.hex(),
                  "sha256": hashlib.sha256(small_file).hexdigest()},
        "point": {"root": root_id.hex(), "segments": segment_ids, "objects": sorted(objects),
                  "manifest": manifest},
    }
    with open(os.path.join(out, "fixture.json"), "w", encoding="utf-8") as f:
        json.dump(description, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
