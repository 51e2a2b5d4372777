#!/usr/bin/python3
"""A fault-injecting HTTPS proxy for tests, put in front of a service.

It listens on 127.0.0.1 for each named origin (one ephemeral port each),
terminates TLS with the given certificate, and forwards each request over
TLS to that origin's upstream port (checked against the given CA). A third,
plain-HTTP control port on 127.0.0.1 takes orders as JSON:

  POST /rules   {"rules": [rule, ...]}   replaces the rules; each request
                takes the first rule that matches it and still has uses left
  POST /mode    {"origin": name or "*", "mode": "open" | "refuse" | "blackhole"}
                refuse: the port is closed (connections are refused);
                blackhole: connections are taken and never answered (no
                TLS handshake); a change drops the connections kept open
  POST /reset   no rules, every origin open, the log emptied
  GET  /log     every request seen: origin, method, path, fault applied

A rule: {"origin", "method", "path" (a prefix), "times" (uses, default
unlimited), "fault", and the fault's own settings}. Faults:

  status    answer "status" (with "body", text, default empty, and
            "headers") without asking the upstream
  replace   the upstream's status, with the body "body" (text)
  flip      the upstream's answer with one byte of its body changed
  insert    the upstream's JSON answer with the raw JSON texts "items" put
            first into the array under its key "member"
  reset     read the request, then reset the connection
  cut       the headers with the full length, "bytes" of the body (default
            half), then the connection closed
  stall     the same, then nothing more for "holdMs" (default 600000) or
            until the client goes
  trickle   the body at "rate" bytes a second
  hold      the answer held "holdMs" before it is sent

Start:  fault_proxy.py --cert C --key K --ca CA --upstream NAME=PORT ...
On start it prints one JSON line {"NAME": port, ..., "control": port, "pid":
pid} and runs until it is killed. It shares no code with the system under
test.
"""
import argparse
import http.client
import http.server
import json
import os
import socket
import socketserver
import ssl
import struct
import threading
import time

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "proxy-connection"}


class Proxy:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.rules = []
        self.log = []
        self.server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_context.load_cert_chain(args.cert, args.key)
        self.client_context = ssl.create_default_context(cafile=args.ca)
        self.upstreams = {}
        for item in args.upstream:
            name, _, port = item.partition("=")
            self.upstreams[name] = int(port)
        self.listeners = {name: Listener(self, name) for name in self.upstreams}

    def take_rule(self, origin, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.get("origin", origin) not in (origin, "*"):
                    continue
                if rule.get("method", method) != method or not path.startswith(rule.get("path", "")):
                    continue
                times = rule.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    rule["times"] = times - 1
                return dict(rule)
        return None

    def note(self, origin, method, path, fault):
        with self.lock:
            self.log.append({"origin": origin, "method": method, "path": path, "fault": fault})


class Listener:
    """One origin's port: open, refusing (closed) or a black hole."""

    def __init__(self, proxy, name):
        self.proxy = proxy
        self.name = name
        self.mode = "open"
        self.sock = None
        self.port = 0
        self.connections = set()
        self.guard = threading.Lock()
        self.bind()
        threading.Thread(target=self.serve, daemon=True).start()

    def bind(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        for _ in range(200):
            try:
                s.bind(("127.0.0.1", self.port))
                break
            except OSError:
                time.sleep(0.05)  # the old socket's port is briefly in use
        s.listen(64)
        s.settimeout(0.1)
        self.port = s.getsockname()[1]
        self.sock = s

    def set_mode(self, mode):
        with self.guard:
            self.mode = mode
            if mode == "refuse" and self.sock is not None:
                self.sock.close()
                self.sock = None
            elif mode != "refuse" and self.sock is None:
                self.bind()
            dropped, self.connections = self.connections, set()
        for conn in dropped:
            try:
                conn.shutdown(socket.SHUT_RDWR)  # reaches the socket under TLS too
            except OSError:
                pass

    def serve(self):
        while True:
            with self.guard:
                sock = self.sock
            if sock is None:
                time.sleep(0.05)
                continue
            try:
                conn, _ = sock.accept()
            except (socket.timeout, OSError):
                continue
            with self.guard:
                self.connections.add(conn)
                mode = self.mode
            threading.Thread(target=self.handle, args=(conn, mode), daemon=True).start()

    def handle(self, conn, mode):
        try:
            if mode == "blackhole":
                # Taken and never answered: the client's handshake waits.
                conn.settimeout(600)
                while conn.recv(65536):
                    pass
                return
            conn.settimeout(120)
            tls = self.proxy.server_context.wrap_socket(conn, server_side=True)
            # The TLS socket now owns the connection: it is what a change of
            # mode must drop.
            with self.guard:
                self.connections.discard(conn)
                self.connections.add(tls)
            conn = tls
            Connection(self, tls).run()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            with self.guard:
                self.connections.discard(conn)
            try:
                conn.close()
            except OSError:
                pass


class Connection:
    def __init__(self, listener, tls):
        self.listener = listener
        self.proxy = listener.proxy
        self.tls = tls
        self.rfile = tls.makefile("rb")

    def run(self):
        while self.one_request():
            pass

    def one_request(self):
        line = self.rfile.readline(65537)
        if not line:
            return False
        method, path, _ = line.decode("latin-1").split(" ", 2)
        headers = []
        length = 0
        while True:
            h = self.rfile.readline(65537)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers.append((name.strip(), value.strip()))
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        body = self.rfile.read(length) if length else b""
        rule = self.proxy.take_rule(self.listener.name, method, path)
        fault = rule["fault"] if rule else None
        self.proxy.note(self.listener.name, method, path, fault)

        if fault == "reset":
            self.tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.tls.close()
            return False
        if fault == "status":
            return self.send(rule["status"], rule.get("headers", {}).items(), rule.get("body", "").encode("utf-8"))
        status, answer_headers, data = self.forward(method, path, headers, body)
        if fault == "replace":
            data = rule.get("body", "").encode("utf-8")
        elif fault == "flip" and data:
            changed = bytearray(data)
            changed[len(changed) // 2] ^= 0x01
            data = bytes(changed)
        elif fault == "insert":
            data = insert_items(data, rule["member"], rule["items"])
        elif fault == "hold":
            time.sleep(rule.get("holdMs", 0) / 1000.0)
        if fault in ("cut", "stall"):
            part = data[:rule.get("bytes", len(data) // 2)]
            self.send_head(status, answer_headers, len(data))
            self.tls.sendall(part)
            if fault == "stall":
                self.tls.settimeout(rule.get("holdMs", 600000) / 1000.0)
                try:
                    while self.tls.recv(65536):
                        pass
                except (OSError, ssl.SSLError):
                    pass
            return False
        if fault == "trickle":
            return self.send(status, answer_headers, data, rate=rule["rate"])
        return self.send(status, answer_headers, data)

    def forward(self, method, path, headers, body):
        upstream = http.client.HTTPSConnection("127.0.0.1", self.proxy.upstreams[self.listener.name],
                                               context=self.proxy.client_context, timeout=600)
        try:
            upstream.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                if name.lower() not in HOP_BY_HOP:
                    upstream.putheader(name, value)
            upstream.putheader("Content-Length", str(len(body)))
            upstream.endheaders(body)
            answer = upstream.getresponse()
            data = answer.read()
            return answer.status, [(k, v) for k, v in answer.getheaders() if k.lower() not in HOP_BY_HOP], data
        finally:
            upstream.close()

    def send_head(self, status, headers, length):
        lines = ["HTTP/1.1 %d %s" % (status, http.client.responses.get(status, "Status"))]
        lines += ["%s: %s" % (k, v) for k, v in headers]
        lines.append("Content-Length: %d" % length)
        self.tls.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def send(self, status, headers, data, rate=None):
        self.send_head(status, list(headers), len(data))
        if rate is None:
            self.tls.sendall(data)
            return True
        step = max(1, rate // 20)  # twenty writes a second
        start = time.monotonic()
        for offset in range(0, len(data), step):
            self.tls.sendall(data[offset:offset + step])
            due = start + (offset + step) / rate
            left = due - time.monotonic()
            if left > 0:
                time.sleep(left)
        return True


def insert_items(data, member, items):
    """The JSON text with `items` (raw JSON texts) first in the array of `member`."""
    text = data.decode("utf-8")
    key = json.dumps(member)
    at = text.index(key)
    bracket = text.index("[", at + len(key))
    rest = text[bracket + 1:]
    empty = rest.lstrip().startswith("]")
    joined = ",".join(items) + ("" if empty else ",")
    return (text[:bracket + 1] + joined + rest).encode("utf-8")


class ControlHandler(http.server.BaseHTTPRequestHandler):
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
        proxy = self.server.proxy
        if self.path == "/log":
            with proxy.lock:
                self.reply(proxy.log)
        else:
            self.reply({"error": "unknown order"}, 404)

    def do_POST(self):
        proxy = self.server.proxy
        length = int(self.headers.get("Content-Length", "0"))
        order = json.loads(self.rfile.read(length) or b"{}")
        if self.path == "/rules":
            with proxy.lock:
                proxy.rules = order["rules"]
        elif self.path == "/mode":
            for name, listener in proxy.listeners.items():
                if order["origin"] in (name, "*"):
                    listener.set_mode(order["mode"])
        elif self.path == "/reset":
            with proxy.lock:
                proxy.rules = []
                proxy.log = []
            for listener in proxy.listeners.values():
                listener.set_mode("open")
        else:
            self.reply({"error": "unknown order"}, 404)
            return
        self.reply({"ok": True})


class ControlServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, proxy):
        self.proxy = proxy
        super().__init__(("127.0.0.1", 0), ControlHandler)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--ca", required=True, help="the CA that the upstreams' certificates come from")
    parser.add_argument("--upstream", action="append", required=True, help="NAME=PORT of one origin on 127.0.0.1")
    proxy = Proxy(parser.parse_args())
    control = ControlServer(proxy)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    ports = {name: listener.port for name, listener in proxy.listeners.items()}
    ports.update({"control": control.server_address[1], "pid": os.getpid()})
    print(json.dumps(ports), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
