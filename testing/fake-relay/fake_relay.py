#!/usr/bin/python3
"""A fake relay service for tests.

It serves the API origin and the connect origin over HTTPS on 127.0.0.1 (one
ephemeral port each) and takes orders on a third, plain-HTTP control port on
127.0.0.1. It holds the service's Ed25519 key, writes the matching trust pin,
signs envelopes on a clock the test can set, and checks every signed device
request itself, from the bytes it received, against the device keys the test
registered. Every request is logged with its verdict. Any endpoint can be
scripted: a queue of answers (status, raw body, headers, a lying
Content-Length, a delay) that is used before the built-in behaviour; an
answer of only {"holdMs": N} holds the request N ms and then gives the
built-in answer.

Beyond the peers list it serves the three unsigned service documents (signed
on its clock; each can be switched to 404, changed or signed by a foreign
key), enrolment ("dev_" and "repo_" identifiers, a signed credential; one
scripted fault in the device record or the credential), presence,
invitations and the rendezvous queue (offer, long poll, ack; events are kept
until they are acknowledged). The control channel can also put an event into
a device's queue and read a queue.

It shares no code with the system under test: only the protocol's constants,
which the test passes on the command line.

Start:  fake_relay.py --cert C --key K --state DIR --signing-tag TAG --key-id ID
On start it prints one JSON line {"api": port, "connect": port, "control": port,
"pid": pid} and runs until it is killed.
"""
import argparse
import base64
import datetime
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

ENVELOPE_SCHEMA = "vyr.signed-envelope.v1"
TRUST_SCHEMA = "vyr.service-trust.v1"
CREDENTIAL_SCHEMA = "vyr.device-credential.v1"
SIGNED_HEADERS = ("X-VYR-Device", "X-VYR-Timestamp", "X-VYR-Nonce", "X-VYR-Signature")
MAX_BODY = 64 * 1024 * 1024
MAX_LIST_BYTES = 524288  # the largest pending list a target reads


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    if not isinstance(text, str) or "=" in text:
        raise ValueError("not unpadded base64url")
    alphabet = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    if any(c not in alphabet for c in text) or len(text) % 4 == 1:
        raise ValueError("not unpadded base64url")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rfc3339(seconds):
    return datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Relay:
    """Everything the servers share; every access holds `lock`."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.signing_tag = args.signing_tag
        self.key_id = args.key_id
        self.skew = args.max_skew
        self.key = Ed25519PrivateKey.generate()
        self.clock_offset = 0.0   # seconds added to the real time
        self.clock_fixed = None   # or a fixed Unix time
        self.devices = {}         # deviceId -> registration record
        self.presence = {}        # deviceId -> presence or None
        self.nonces = set()       # (deviceId, nonce) seen
        self.scripts = {}         # (origin, METHOD, path) -> list of answers
        self.log = []
        self.api_origin = ""      # set once the servers are bound
        self.connect_origin = ""
        self.documents = {}       # name -> {"missing", "set", "foreignKey"}
        self.enroll_fault = None  # one answer's changes, then cleared
        self.tenant = "tenant-1"
        self.repository = "repo_test_0001"
        self.queue = []           # rendezvous events, oldest first
        self.target_invitations = set()  # minted by the control order, each good once
        self.reset_receive()
        self.changed = threading.Condition(self.lock)
        self.foreign_key = Ed25519PrivateKey.generate()
        public = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.pin = {"schema": TRUST_SCHEMA, "algorithm": "Ed25519", "keyId": self.key_id, "publicKey": b64url(public)}

    def reset_receive(self):
        # Objects and commit values wait in the order they were given; each
        # leaves its list once it is receipted, acknowledged or rejected.
        self.objects = []         # {"record": value, "bytes": bytes}
        self.commits = []         # {"value": value}
        self.inventories = {}     # inventoryId -> [page value, ...]
        self.receipts = []        # receipt bodies, as sent
        self.object_rejections = []
        self.acks = []            # {"commitId", "payloadValid", "signatureValid", "evidence"}
        self.commit_rejections = []
        self.evidence_path = None  # read when an acknowledgement arrives

    def now(self):
        return self.clock_fixed if self.clock_fixed is not None else time.time() + self.clock_offset

    def envelope(self, record, key=None, flip=False):
        payload = json.dumps(record, separators=(",", ":")).encode("utf-8")
        signature = bytearray((key or self.key).sign(payload))
        if flip:
            signature[0] ^= 0x01
        return {"schema": ENVELOPE_SCHEMA, "algorithm": "Ed25519", "keyId": self.key_id,
                "payload": b64url(payload), "signature": b64url(bytes(signature))}

    def document(self, name):
        """(status, body) of one service document on the relay's clock."""
        order = self.documents.get(name, {})
        if order.get("missing"):
            return 404, {"error": "not published"}
        now = self.now()
        if name == "directory":
            record = {"schema": "vyr.service-directory.v1", "protocolVersions": ["vyr-control-v1"],
                      "issuedAt": rfc3339(now), "expiresAt": rfc3339(now + 300), "website": "https://vyr.example",
                      "api": self.api_origin, "rendezvous": self.connect_origin, "serviceKeyId": self.key_id,
                      "servicePublicKey": self.pin["publicKey"], "enrollment": True, "rendezvousQueue": True,
                      "relay": True, "updatePublication": False}
        elif name == "compatibility":
            rng = {"minimumSupportedVersion": "0.4.0", "latestVersion": "0.9.0"}
            record = {"schema": "vyr.compatibility.v1", "serviceVersion": "1.0.0", "issuedAt": rfc3339(now),
                      "expiresAt": rfc3339(now + 300), "controlProtocols": ["vyr-control-v1"],
                      "relayProtocols": ["vyr-relay-v1"],
                      "products": {"agent": dict(rng), "target": dict(rng), "desktop": dict(rng)}}
        else:
            def release(version):
                return {"version": version, "url": "https://releases.vyr.example/" + version + ".pkg",
                        "sha256": "ab" * 32, "publishedAt": rfc3339(now - 3600),
                        "minimumCompatibleVersion": "0.1.0"}
            record = {"schema": "vyr.release-catalog.v1", "issuedAt": rfc3339(now), "expiresAt": rfc3339(now + 300),
                      "products": {"agent": release("0.5.0"), "target": release("0.4.12"),
                                   "desktop": release("0.4.12")}}
        record.update(order.get("set", {}))
        if "status" in order:
            return order["status"], {"error": "scripted"}
        key = self.foreign_key if order.get("foreignKey") else None
        return 200, self.envelope(record, key)

    def event(self, order):
        """A queue event from `order`: fromDeviceId, toDeviceId, ciphertext,
        and optional createdAt, id, senderCredentialOf, credentialSet."""
        now = self.now()
        sender = order["fromDeviceId"]
        credential = self.credential(self.devices[order.get("senderCredentialOf", sender)])
        credential.update(order.get("credentialSet", {}))
        return {"id": order.get("id", "evt_" + os.urandom(12).hex()), "fromDeviceId": sender,
                "toDeviceId": order["toDeviceId"], "createdAt": order.get("createdAt", rfc3339(now)),
                "expiresAt": rfc3339(now + 3600), "ciphertext": order["ciphertext"],
                "senderCredential": self.envelope(credential), "senderPresence": self.presence.get(sender)}

    def credential(self, device):
        now = self.now()
        return {
            "schema": CREDENTIAL_SCHEMA,
            "issuedAt": rfc3339(now),
            "expiresAt": device.get("credentialExpiresAt", rfc3339(now + 86400)),
            "deviceId": device["deviceId"],
            "tenantId": device.get("tenantId", self.tenant),
            "repositoryId": device.get("repositoryId", self.repository),
            "role": device.get("role", "agent"),
            "platform": device.get("platform", "macos"),
            "signingPublicKey": device["signingPublicKey"],
            "encryptionPublicKey": device.get("encryptionPublicKey", ""),
        }

    def check_signature(self, method, path, headers, body):
        """The verdict on one request: "unsigned", "valid" or "invalid: why"."""
        values = [headers.get(name) for name in SIGNED_HEADERS]
        if all(v is None for v in values):
            return "unsigned"
        if any(v is None for v in values):
            return "invalid: a signature header is missing"
        device, timestamp, nonce, signature = values
        if any(headers.get_all(name) and len(headers.get_all(name)) != 1 for name in SIGNED_HEADERS):
            return "invalid: a signature header is repeated"
        registered = self.devices.get(device)
        if registered is None:
            return "invalid: unknown device"
        if "?" in path or not path.startswith("/"):
            return "invalid: the path carries a query or is not absolute"
        if not timestamp.isdigit() or (len(timestamp) > 1 and timestamp[0] == "0"):
            return "invalid: the timestamp is not decimal seconds"
        if abs(int(timestamp) - self.now()) > self.skew:
            return "invalid: the timestamp is outside the allowed skew"
        try:
            if len(b64url_decode(nonce)) != 18:
                return "invalid: the nonce is not 18 bytes"
            raw_signature = b64url_decode(signature)
        except ValueError:
            return "invalid: the nonce or signature is not base64url"
        if len(raw_signature) != 64:
            return "invalid: the signature is not 64 bytes"
        if (device, nonce) in self.nonces:
            return "invalid: the nonce was used before"
        text = "\n".join([self.signing_tag, device, timestamp, nonce, method, path,
                          hashlib.sha256(body).hexdigest()]).encode("utf-8")
        try:
            key = Ed25519PublicKey.from_public_bytes(b64url_decode(registered["signingPublicKey"]))
            key.verify(raw_signature, text)
        except (ValueError, InvalidSignature):
            return "invalid: the signature does not verify"
        self.nonces.add((device, nonce))
        return "valid"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in separate writes; on a kept-alive connection
    # Nagle's algorithm would hold the body for the client's delayed ACK.
    disable_nagle_algorithm = True
    server_version = "fake-relay"
    sys_version = ""

    def log_message(self, *args):  # quiet: the relay keeps its own log
        pass

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        n = int(length)
        if n < 0 or n > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(n)

    def answer(self, status, body=b"", headers=None, content_length=None, close=False):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if content_length is None else content_length))
        if close or (content_length is not None and content_length != len(body)):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    def answer_json(self, status, value):
        self.answer(status, json.dumps(value).encode("utf-8"), {"Content-Type": "application/json"})

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        try:
            body = self.read_body()
        except ValueError:
            self.answer(400, close=True)
            return
        relay = self.server.relay
        origin = self.server.origin
        with relay.lock:
            verdict = relay.check_signature(self.command, self.path, self.headers, body)
            entry = {
                "seq": len(relay.log) + 1,
                "origin": origin,
                "method": self.command,
                "path": self.path,
                "device": self.headers.get("X-VYR-Device"),
                "contentType": self.headers.get("Content-Type"),
                "userAgent": self.headers.get("User-Agent"),
                "bodyHex": body.hex() if len(body) <= 4096 else None,
                "bodySha256": hashlib.sha256(body).hexdigest(),
                "bodyLength": len(body),
                "verdict": verdict,
            }
            relay.log.append(entry)
            queue = relay.scripts.get((origin, self.command, self.path))
            scripted = None
            if queue:
                scripted = queue[0] if len(queue) == 1 and queue[0].get("repeat") else queue.pop(0)
        if scripted is not None and "holdMs" in scripted:
            # Held, then answered as usual: a slow relay, not a wrong one.
            time.sleep(scripted["holdMs"] / 1000.0)
            scripted = None
        if scripted is not None:
            self.play(scripted)
            return
        builtin = BUILTINS.get((origin, self.command, self.path))
        if builtin is None and self.command == "GET":
            for prefix_origin, prefix, handler in PREFIX_BUILTINS:
                if prefix_origin == origin and self.path.startswith(prefix):
                    if verdict != "valid":
                        self.answer_json(401, {"error": "request signature refused"})
                        return
                    with relay.lock:
                        status, data = handler(relay, self.path, self.headers)
                    self.answer(status, data, {"Content-Type": "application/octet-stream"})
                    return
        if builtin is None:
            self.answer_json(404, {"error": "not found"})
            return
        signed, handler = builtin
        if signed and verdict != "valid":
            self.answer_json(401, {"error": "request signature refused"})
            return
        with relay.lock:
            status, value = handler(relay, body, self.headers)
        self.answer_json(status, value)

    def play(self, scripted):
        delay = scripted.get("delayMs", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if "bodyBase64" in scripted:
            body = base64.b64decode(scripted["bodyBase64"])
        elif "json" in scripted:
            body = json.dumps(scripted["json"]).encode("utf-8")
        elif "repeatByte" in scripted:
            body = scripted["repeatByte"].encode("latin-1") * scripted["repeatCount"]
        else:
            body = scripted.get("body", "").encode("utf-8")
        self.answer(scripted.get("status", 200), body, scripted.get("headers"), scripted.get("contentLength"))


def peers(relay, body, headers):
    """POST /v1/peers: every registered device but the caller, in registration order."""
    caller = headers.get("X-VYR-Device")
    out = []
    for device_id, device in relay.devices.items():
        if device_id == caller:
            continue
        out.append({"credential": relay.envelope(relay.credential(device)),
                    "presence": relay.presence.get(device_id)})
    return 200, {"peers": out}


def document_handler(name):
    def handler(relay, body, headers):
        return relay.document(name)
    return handler


def enroll(relay, body, headers):
    """POST /v1/enroll: registers a new target and answers its credential."""
    try:
        request = json.loads(body)
        invitation = request["invitation"]
        signing, encryption = request["signingPublicKey"], request["encryptionPublicKey"]
    except (ValueError, KeyError, TypeError):
        return 400, {"error": "bad enrolment request"}
    if not isinstance(invitation, str) or not 40 <= len(invitation.encode("utf-8")) <= 80:
        return 400, {"error": "bad invitation"}
    # Once the test has minted invitations, only those enrol, each once.
    if relay.target_invitations:
        if invitation not in relay.target_invitations:
            return 403, {"error": "unknown invitation"}
        relay.target_invitations.discard(invitation)
    device_id = "dev_" + os.urandom(12).hex()
    registration = {"deviceId": device_id, "signingPublicKey": signing, "encryptionPublicKey": encryption,
                    "role": request.get("role"), "platform": request.get("platform"),
                    "tenantId": relay.tenant, "repositoryId": relay.repository}
    credential = relay.credential(registration)
    device = {"id": device_id, "tenantId": relay.tenant, "repositoryId": relay.repository,
              "role": request.get("role"), "platform": request.get("platform"), "signingPublicKey": signing,
              "encryptionPublicKey": encryption, "createdAt": rfc3339(relay.now())}
    fault, relay.enroll_fault = relay.enroll_fault or {}, None
    device.update(fault.get("device", {}))
    credential.update(fault.get("credential", {}))
    for where, key in fault.get("tweak", []):  # one character off
        record = device if where == "device" else credential
        record[key] = record[key][:-1] + ("B" if record[key][-1:] == "A" else "A")
    relay.devices[device_id] = registration
    relay.presence.setdefault(device_id, None)
    return 200, {"device": device, "credential": relay.envelope(credential, flip=fault.get("flipSignature", False)),
                 "requestSignatureSchema": fault.get("requestSignatureSchema", relay.signing_tag)}


def presence(relay, body, headers):
    """POST /v1/presence: the caller's presence for the next 60 seconds."""
    request = json.loads(body)
    now = relay.now()
    caller = headers.get("X-VYR-Device")
    relay.presence[caller] = {"deviceId": caller, "capabilities": request["capabilities"],
                              "endpoints": request["endpoints"], "updatedAt": rfc3339(now),
                              "expiresAt": rfc3339(now + 60)}
    return 200, {"ok": True}


def invitations(relay, body, headers):
    request = json.loads(body)
    return 200, {"invitation": "inv_" + os.urandom(20).hex(),
                 "expiresAt": rfc3339(relay.now() + request["ttlSeconds"])}


def offer(relay, body, headers):
    request = json.loads(body)
    relay.queue.append(relay.event({"fromDeviceId": headers.get("X-VYR-Device"),
                                    "toDeviceId": request["toDeviceId"], "ciphertext": request["ciphertext"]}))
    relay.changed.notify_all()
    return 200, {"ok": True}


def poll(relay, body, headers):
    """A long poll: waits up to waitSeconds for the caller's first event."""
    wait = json.loads(body)["waitSeconds"]
    caller = headers.get("X-VYR-Device")
    deadline = time.monotonic() + wait
    while True:
        events = [e for e in relay.queue if e["toDeviceId"] == caller]
        left = deadline - time.monotonic()
        if events or left <= 0:
            return 200, {"events": events}
        relay.changed.wait(left)  # releases the relay's lock meanwhile


def fitting(values):
    """The longest head of `values` whose list answer fits 524,288 bytes."""
    out, size = [], 2
    for value in values:
        size += len(json.dumps(value).encode("utf-8")) + 2
        if size + 16 > MAX_LIST_BYTES:
            break
        out.append(value)
    return out


def pending_objects(relay, body, headers):
    return 200, {"objects": fitting([o["record"] for o in relay.objects])}


def pending_commits(relay, body, headers):
    return 200, {"commits": fitting([c["value"] for c in relay.commits])}


def object_download(relay, path, headers):
    content_id = path[len("/v1/relay/objects/"):]
    for o in relay.objects:
        r = o["record"]
        if isinstance(r, dict) and r.get("contentId") == content_id and \
                r.get("targetDeviceId") == headers.get("X-VYR-Device"):
            if o.get("file"):
                with open(o["file"], "rb") as f:
                    return 200, f.read()
            return 200, o["bytes"]
    return 404, b'{"error":"not found"}'


def inventory_page(relay, path, headers):
    rest = path[len("/v1/relay/commit-inventories/"):]
    inventory, _, index = rest.partition("/pages/")
    pages = relay.inventories.get(inventory)
    if pages is None or not index.isdigit() or int(index) >= len(pages):
        return 404, b'{"error":"not found"}'
    return 200, json.dumps(pages[int(index)]).encode("utf-8")


def drop_object(relay, content_id, device):
    """The caller's records of that object leave the list; another target's stay."""
    def mine(o):
        r = o["record"]
        return isinstance(r, dict) and r.get("contentId") == content_id and r.get("targetDeviceId") == device
    relay.objects = [o for o in relay.objects if not mine(o)]


def drop_commit(relay, commit_id):
    relay.commits = [c for c in relay.commits
                     if not (isinstance(c["value"], dict) and c["value"].get("id") == commit_id)]


def receipt(relay, body, headers):
    value = json.loads(body)
    relay.receipts.append(value)
    drop_object(relay, value.get("contentId"), headers.get("X-VYR-Device"))
    return 200, {}


def object_reject(relay, body, headers):
    value = json.loads(body)
    relay.object_rejections.append(value)
    drop_object(relay, value.get("contentId"), headers.get("X-VYR-Device"))
    return 200, {"contentId": value.get("contentId"), "rejected": True}


RECEIPT_KEYS = ["schema", "commitId", "repositoryId", "agentDeviceId", "targetDeviceId", "verifiedAt",
                "filesChecked", "directoriesChecked", "chunksChecked", "bytesChecked", "errors"]


def commit_ack(relay, body, headers):
    value = json.loads(body)
    payload = b64url_decode(value["verificationPayload"])
    receipt_value = json.loads(payload, object_pairs_hook=lambda pairs: pairs)
    compact = json.dumps(json.loads(payload), separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    payload_valid = payload == compact and [k for k, _ in receipt_value] == RECEIPT_KEYS
    device = relay.devices.get(headers.get("X-VYR-Device"), {})
    try:
        key = Ed25519PublicKey.from_public_bytes(b64url_decode(device["signingPublicKey"]))
        key.verify(b64url_decode(value["verificationSignature"]), payload)
        signature_valid = True
    except (KeyError, ValueError, InvalidSignature):
        signature_valid = False
    evidence = None
    if relay.evidence_path:
        try:
            with open(relay.evidence_path, "rb") as f:
                evidence = json.loads(f.read())
        except (OSError, ValueError):
            evidence = None
    relay.acks.append({"commitId": value["commitId"], "payloadValid": payload_valid,
                       "signatureValid": signature_valid, "receipt": json.loads(payload), "evidence": evidence})
    drop_commit(relay, value["commitId"])
    return 200, {"commitId": value["commitId"], "status": "verified"}


def commit_reject(relay, body, headers):
    value = json.loads(body)
    relay.commit_rejections.append(value)
    drop_commit(relay, value.get("commitId"))
    return 200, {"commitId": value.get("commitId"), "status": "rejected"}


def ack(relay, body, headers):
    ids = set(json.loads(body)["eventIds"])
    caller = headers.get("X-VYR-Device")
    relay.queue = [e for e in relay.queue if not (e["id"] in ids and e["toDeviceId"] == caller)]
    return 200, {"ok": True}


# (origin, method, path) -> (signed, handler).
BUILTINS = {
    ("api", "POST", "/v1/peers"): (True, peers),
    ("api", "GET", "/v1/directory"): (False, document_handler("directory")),
    ("api", "GET", "/v1/compatibility"): (False, document_handler("compatibility")),
    ("api", "GET", "/v1/releases"): (False, document_handler("releases")),
    ("api", "POST", "/v1/enroll"): (False, enroll),
    ("api", "POST", "/v1/presence"): (True, presence),
    ("api", "POST", "/v1/invitations"): (True, invitations),
    ("connect", "POST", "/v1/rendezvous/offer"): (True, offer),
    ("connect", "POST", "/v1/rendezvous/poll"): (True, poll),
    ("connect", "POST", "/v1/rendezvous/ack"): (True, ack),
    ("connect", "GET", "/v1/relay/pending"): (True, pending_objects),
    ("connect", "GET", "/v1/relay/commits"): (True, pending_commits),
    ("connect", "POST", "/v1/relay/receipts"): (True, receipt),
    ("connect", "POST", "/v1/relay/objects/reject"): (True, object_reject),
    ("connect", "POST", "/v1/relay/commits/ack"): (True, commit_ack),
    ("connect", "POST", "/v1/relay/commits/reject"): (True, commit_reject),
}

# Signed GETs whose path ends in a record's name: handler(relay, path,
# headers) -> (status, body bytes).
PREFIX_BUILTINS = [
    ("connect", "/v1/relay/objects/", object_download),
    ("connect", "/v1/relay/commit-inventories/", inventory_page),
]


class ControlHandler(http.server.BaseHTTPRequestHandler):
    """Orders from the test, as JSON over plain HTTP on 127.0.0.1."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value, status=200):
        data = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        relay = self.server.relay
        with relay.lock:
            if self.path == "/log":
                self.reply(relay.log)
            elif self.path == "/receive-state":
                self.reply({"objects": [o["record"] for o in relay.objects],
                            "commits": [c["value"] for c in relay.commits],
                            "receipts": relay.receipts, "objectRejections": relay.object_rejections,
                            "acks": relay.acks, "commitRejections": relay.commit_rejections})
            elif self.path.startswith("/queue"):
                self.reply(relay.queue)
            elif self.path == "/pin":
                self.reply(relay.pin)
            else:
                self.reply({"error": "unknown order"}, 404)

    def do_POST(self):
        relay = self.server.relay
        length = int(self.headers.get("Content-Length", "0"))
        order = json.loads(self.rfile.read(length) or b"{}")
        with relay.lock:
            if self.path == "/devices":
                relay.devices[order["deviceId"]] = order
                relay.presence.setdefault(order["deviceId"], None)
            elif self.path == "/presence":
                relay.presence[order["deviceId"]] = order.get("presence")
            elif self.path == "/clock":
                if "now" in order:
                    relay.clock_fixed = float(order["now"])
                else:
                    relay.clock_fixed = None
                    relay.clock_offset = float(order.get("offsetSeconds", 0))
            elif self.path == "/script":
                key = (order["origin"], order["method"], order["path"])
                relay.scripts.setdefault(key, []).extend(order["answers"])
            elif self.path == "/document":
                relay.documents[order["name"]] = order
            elif self.path == "/enroll-fault":
                relay.enroll_fault = order
            elif self.path == "/binding":
                relay.tenant = order.get("tenantId", relay.tenant)
                relay.repository = order.get("repositoryId", relay.repository)
            elif self.path == "/enqueue":
                relay.queue.append(relay.event(order))
                relay.changed.notify_all()
            elif self.path == "/relay-object":
                # {"record": any JSON value, "bytes": the object file, base64url}
                relay.objects.append({"record": order["record"], "bytes": b64url_decode(order.get("bytes", ""))})
            elif self.path == "/relay-objects":
                # {"objects": [{"record", "bytes" or "file"}, ...]}: a whole point's
                # upload at once; a "file" is read when it is downloaded
                relay.objects.extend({"record": o["record"], "bytes": b64url_decode(o.get("bytes", "")),
                                      "file": o.get("file")}
                                     for o in order["objects"])
            elif self.path == "/relay-commit":
                relay.commits.append({"value": order["value"]})
            elif self.path == "/relay-inventory":
                relay.inventories[order["inventoryId"]] = order["pages"]
            elif self.path == "/reset-receive":
                # A fresh start of the receive lists; the evidence path stays.
                path = relay.evidence_path
                relay.reset_receive()
                relay.evidence_path = path
            elif self.path == "/evidence-path":
                relay.evidence_path = order.get("path")
            elif self.path == "/reset-queue":
                relay.queue.clear()
            elif self.path == "/event":
                self.reply(relay.event(order))
                return
            elif self.path == "/target-invitation":
                # A one-time target invitation, as the service's operator hands it out.
                invitation = "inv_target_" + os.urandom(20).hex()
                relay.target_invitations.add(invitation)
                self.reply({"invitation": invitation})
                return
            elif self.path == "/reset":
                relay.scripts.clear()
                relay.log.clear()
                relay.documents.clear()
                relay.enroll_fault = None
                relay.queue.clear()
                relay.target_invitations.clear()
                relay.reset_receive()
                relay.devices.clear()
                relay.presence.clear()
                relay.clock_fixed = None
                relay.clock_offset = 0.0
                relay.tenant = "tenant-1"
                relay.repository = "repo_test_0001"
            else:
                self.reply({"error": "unknown order"}, 404)
                return
        self.reply({"ok": True})


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, relay, origin, context):
        self.relay = relay
        self.origin = origin
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so a client that
        # stalls or fails it holds up nobody else.
        try:
            request.settimeout(30)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-answer is a test's own choice


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, relay):
        self.relay = relay
        super().__init__(("127.0.0.1", 0), ControlHandler)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--state", required=True, help="folder for trust-v1.json")
    parser.add_argument("--signing-tag", required=True, help="first line of the request signing text")
    parser.add_argument("--key-id", required=True, help="key identifier of the service key")
    parser.add_argument("--max-skew", type=int, default=300, help="seconds a request time may be off")
    args = parser.parse_args()

    relay = Relay(args)
    pin_path = os.path.join(args.state, "trust-v1.json")
    with open(pin_path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(relay.pin, out, indent=2)
        out.write("\n")
    os.replace(pin_path + ".tmp", pin_path)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    servers = {name: TlsServer(relay, name, context) for name in ("api", "connect")}
    relay.api_origin = "https://127.0.0.1:%d" % servers["api"].server_address[1]
    relay.connect_origin = "https://127.0.0.1:%d" % servers["connect"].server_address[1]
    control = ControlServer(relay)
    for server in list(servers.values()) + [control]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"api": servers["api"].server_address[1], "connect": servers["connect"].server_address[1],
                      "control": control.server_address[1], "pid": os.getpid()}), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
