#!/usr/bin/env python3
"""Loopback HTTPS server for the tests: static files plus a few misbehaving routes.

Prints "PORT <n>" once listening. Every request is appended to --log as "METHOD PATH".
A file "<docroot>/<path>.fault" holding a route (say "/reset") makes requests for <path>
behave as that route, so a client with a fixed URL can still meet a misbehaving server.
"""
import argparse
import http.server
import io
import os
import socket
import ssl
import struct
import sys
import time
import urllib.parse


def proc_net_address(address):
    """An address as /proc/net/tcp{,6} shows it: 32-bit words in host order, then the port."""
    host, port = address[0], address[1]
    if ":" in host:
        words = struct.unpack("=4I", socket.inet_pton(socket.AF_INET6, host))
    else:
        words = struct.unpack("=I", socket.inet_aton(host))
    return "".join("%08X" % w for w in words) + ":%04X" % port


def tcp_queues(local, remote):
    """(bytes not yet acknowledged, bytes not yet read) of this namespace's TCP socket from
    `local` to `remote`, or None when there is none."""
    want = (proc_net_address(local), proc_net_address(remote))
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if (fields[1], fields[2]) == want:
                    tx, rx = fields[4].split(":")
                    return int(tx, 16), int(rx, 16)
    return None


def wait_until_read(sock, timeout):
    """Waits until everything sent on `sock` has reached the peer and the peer's program has
    read it: the client is on this machine, so both ends' queues are in /proc/net."""
    ours, theirs = sock.getsockname(), sock.getpeername()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sent, received = tcp_queues(ours, theirs), tcp_queues(theirs, ours)
        if sent is not None and received is not None and sent[0] == 0 and received[1] == 0:
            return True
        time.sleep(0.005)
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        if self.server.log_path:
            with open(self.server.log_path, "a") as f:
                f.write(f"{self.command} {self.path}\n")

    def send_body(self, code, body, reason=None, headers=()):
        self.send_response(code, reason)
        for k, v in headers:
            self.send_header(k, v)
        if code not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if code not in (204, 304):
            self.wfile.write(body)

    def fault_route(self):
        root = self.server.root
        if not root:
            return None
        path = os.path.normpath(self.path.split("?")[0]).lstrip("/")
        try:
            with open(os.path.join(root, path) + ".fault") as f:
                return f.read().strip()
        except OSError:
            return None

    def do_GET(self):
        self.record()
        parts = (self.fault_route() or self.path).strip("/").split("/")
        route = parts[0]
        if route == "status":
            # /status/<code>[/<reason words separated by _, %-escapes decoded>]
            code = int(parts[1])
            reason = urllib.parse.unquote(parts[2].replace("_", " ")) if len(parts) > 2 else None
            self.send_body(code, b"not the artifact\n", reason)
        elif route == "long-reason":
            # /long-reason/<code>/<n>: a reason phrase of n bytes 0xFF, never well-formed UTF-8
            self.send_body(int(parts[1]), b"not the artifact\n", "\xff" * int(parts[2]))
        elif route == "redirect":
            # /redirect/<n>/<rest>: n more redirects, then /<rest>
            n = int(parts[1])
            rest = "/".join(parts[2:])
            target = f"/redirect/{n - 1}/{rest}" if n > 1 else f"/{rest}"
            self.send_body(302, b"moved\n", headers=[("Location", target)])
        elif route == "to-http":
            loc = f"http://127.0.0.1:{self.server.server_address[1]}/bytes/10"
            self.send_body(302, b"", headers=[("Location", loc)])
        elif route == "bytes":
            # /bytes/<n>: n deterministic bytes
            n = int(parts[1])
            self.send_body(200, bytes(i % 251 for i in range(n)))
        elif route == "short":
            # /short/<announced>/<sent>: a body cut short of its Content-Length
            announced, sent = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.wfile.write(b"x" * sent)
            self.wfile.flush()
            self.close_connection = True
        elif route == "unframed":
            # /unframed/<n>/<whole|cut>: a body with neither length nor chunked coding, ended
            # by closing the connection: after all n bytes with TLS close_notify (whole), or
            # after half of them with a bare FIN (cut)
            n, whole = int(parts[1]), parts[2] == "whole"
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(bytes(i % 251 for i in range(n if whole else n // 2)))
            self.wfile.flush()
            if whole:
                self.connection.unwrap()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
        elif route == "chunked":
            # /chunked/<n>[/hold]: n deterministic bytes in chunked coding, 1000 a chunk; with
            # hold, the last chunk only 20 seconds later
            body = bytes(i % 251 for i in range(int(parts[1])))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 1000):
                piece = body[i : i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if parts[2:] == ["hold"]:
                self.wfile.flush()
                time.sleep(20)
            try:
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client gave up meanwhile
        elif route == "gated-chunked":
            # /gated-chunked/<n>/<name>/<m>: n deterministic bytes in chunked coding, the next
            # m only once the file <root>/<name> exists (or 30 seconds have passed)
            n, gate, m = int(parts[1]), os.path.join(self.server.root, parts[2]), int(parts[3])
            body = bytes(i % 251 for i in range(n + m))
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            try:
                for start, end in ((0, n), (n, n + m)):
                    if start == n:
                        deadline = time.monotonic() + 30
                        while not os.path.exists(gate) and time.monotonic() < deadline:
                            time.sleep(0.01)
                    for i in range(start, end, 1000):
                        piece = body[i : min(i + 1000, end)]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass  # the client gave up
        elif route == "lying":
            # /lying/<announced>/<sent>: a Content-Length of announced, then sent deterministic
            # bytes, more than it said
            announced, sent = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(announced))
            self.end_headers()
            self.wfile.write(bytes(i % 251 for i in range(sent)))
            self.wfile.flush()
            self.close_connection = True
        elif route == "peer":
            # The client's port: equal across requests that shared one connection.
            self.send_body(200, str(self.client_address[1]).encode())
        elif route == "gated":
            # /gated/<name>: 10 bytes, the last 5 only once the file <root>/<name> exists
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"gated")
            self.wfile.flush()
            gate = os.path.join(self.server.root, parts[1])
            deadline = time.monotonic() + 30
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.wfile.write(b" body")
        elif route == "stall-headers":
            time.sleep(float(parts[1]))
            self.send_body(200, b"late\n")
        elif route == "stall-body":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"y" * 10)
            self.wfile.flush()
            time.sleep(float(parts[1]))
            self.close_connection = True
        elif route == "trickle":
            # /trickle/<n>/<seconds>: n deterministic bytes, a piece every tenth of a second
            # for that long: slow, but never still for more than a tenth of a second
            n, pieces = int(parts[1]), max(int(float(parts[2]) * 10), 1)
            body = bytes(i % 251 for i in range(n))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.flush()
            for i in range(pieces):
                time.sleep(0.1)
                self.wfile.write(body[i * n // pieces : (i + 1) * n // pieces])
                self.wfile.flush()
        elif route == "reset":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"z" * 1000)
            self.wfile.flush()
            # A reset discards what the client has not read yet: wait until it has taken the
            # first part.
            raw = self.connection
            if not wait_until_read(raw, 10):
                print("reset: the client left the first part unread for 10 s", file=sys.stderr)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closed here: the server's own shutdown would send an orderly FIN first, and the
            # client would see a short body instead of a reset. The descriptor closes only once
            # the file objects made from it are closed too.
            self.rfile.close()
            self.wfile.close()
            raw.close()
            self.wfile = io.BytesIO()
            self.close_connection = True
        elif route == "garbage":
            self.wfile.write(b"this is not HTTP at all\r\n\r\n")
            self.wfile.flush()
            self.close_connection = True
        elif route == "throttle":
            # /throttle/<bytes per second>/<path>: the file at <path>, sent at that rate
            self.serve_file("/" + "/".join(parts[2:]), int(parts[1]))
        else:
            self.serve_file()

    def serve_file(self, path=None, rate=0):
        root = self.server.root
        path = os.path.normpath((path or self.path).split("?")[0]).lstrip("/")
        full = os.path.join(root, path) if root else None
        if not full or not os.path.isfile(full):
            self.send_body(404, b"not found\n")
            return
        size = os.path.getsize(full)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        # A tenth of the rate every tenth of a second: slow, but always moving.
        step = max(rate // 10, 1) if rate else 1 << 20
        with open(full, "rb") as f:
            while chunk := f.read(step):
                self.wfile.write(chunk)
                if rate:
                    self.wfile.flush()
                    time.sleep(0.1)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--root", default="")
    ap.add_argument("--log", default="")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    srv = Server((args.host, args.port), Handler)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    srv.root = args.root
    srv.log_path = args.log
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
